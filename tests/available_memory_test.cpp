// The available-memory figure: meminfo lines, and the caps of cgroup v1 and v2 hierarchies
// (each ancestor included) laid out as files in a scratch tree.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/available_memory.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::platform {
namespace {

using testing::test_temp_dir;

namespace fs = std::filesystem;

constexpr uint64_t kGiB = 1ull << 30;

// Parent folders are made first, so each row can drop files anywhere in its scratch tree; trunc
// replaces any earlier text.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Only MemAvailable and SwapFree vary, in KiB; the rows below show both must be present and
// numeric, while the other lines are filler.
std::string meminfo(uint64_t available_kib, uint64_t swap_kib) {
  return "MemTotal:       24682084 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
         std::to_string(available_kib) + " kB\nSwapTotal:       0 kB\nSwapFree:       " +
         std::to_string(swap_kib) + " kB\n";
}

TEST(AvailableMemory, MeminfoSumsAvailableAndFreeSwap) {
  struct Row {
    std::string text;
    std::optional<uint64_t> bytes;
  };
  // The first row gives (1024 + 2048) KiB = 3072 × 1024 bytes. The second shows line order does
  // not matter. With UINT64_MAX / 1024 + 1 KiB, the product passes UINT64_MAX and must saturate. A
  // missing SwapFree, a non-numeric value or empty text gives no figure.
  const std::vector<Row> rows = {
      {meminfo(1024, 2048), 3 * 1024 * 1024},
      {"SwapFree: 0 kB\nMemAvailable: 10485760 kB\n", 10 * kGiB},
      {meminfo(UINT64_MAX / 1024 + 1, 0), UINT64_MAX},  // saturates instead of wrapping
      {meminfo(UINT64_MAX / 1024, UINT64_MAX / 1024), UINT64_MAX},
      {"MemAvailable: 5 kB\n", std::nullopt},
      {"MemAvailable: lots kB\nSwapFree: 0 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto bytes = meminfo_available_bytes(row.text);
    if (row.bytes) {
      ASSERT_TRUE(bytes.has_value()) << row.text;
      EXPECT_EQ(*bytes, *row.bytes) << row.text;
    } else {
      ASSERT_FALSE(bytes.has_value()) << row.text;
      EXPECT_EQ(bytes.error().to_string(), "Memory figures unavailable");
    }
  }
}

// The figure is the meminfo amount, 20 GiB here, capped by limit minus usage of the process's
// cgroup and of each ancestor. For example, 8 GiB − 1 GiB = 7 GiB, and a parent at 4 GiB − 1 GiB
// caps an unlimited child at 3 GiB. Usage above the limit gives 0. A v1 path that is missing falls
// back to the root's files, and an unparsable limit counts as none.
TEST(AvailableMemory, CgroupHeadroomCapsTheFigure) {
  const fs::path root = test_temp_dir();
  struct Row {
    std::string name;
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the cgroup mount
    uint64_t expected;
  };
  const uint64_t plenty = 20 * kGiB;
  const std::vector<Row> rows = {
      {"no groups", "", {}, plenty},
      {"v2 limit", "0::/app/job\n", {{"app/job/memory.max", "8589934592\n"}, {"app/job/memory.current", "1073741824\n"}},
       7 * kGiB},
      {"v2 no limit", "0::/app\n", {{"app/memory.max", "max\n"}, {"app/memory.current", "5\n"}}, plenty},
      {"v2 parent tighter", "0::/app/job\n",
       {{"app/job/memory.max", "max\n"}, {"app/job/memory.current", "0\n"},
        {"app/memory.max", "4294967296\n"}, {"app/memory.current", "1073741824\n"}},
       3 * kGiB},
      {"v2 hybrid mount", "0::/svc\n", {{"unified/svc/memory.max", "2147483648"}, {"unified/svc/memory.current", "0"}},
       2 * kGiB},
      {"v1 limit", "4:memory:/batch\n1:cpu:/\n",
       {{"memory/batch/memory.limit_in_bytes", "6442450944\n"}, {"memory/batch/memory.usage_in_bytes", "2147483648\n"}},
       4 * kGiB},
      {"v1 joint controllers, over the limit", "3:cpu,memory:/x\n",
       {{"memory/x/memory.limit_in_bytes", "100\n"}, {"memory/x/memory.usage_in_bytes", "200\n"}}, 0},
      {"v1 unlimited root only", "4:memory:/missing/path\n",
       {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}, {"memory/memory.usage_in_bytes", "10\n"}}, plenty},
      {"unreadable limit is no limit", "0::/bad\n", {{"bad/memory.max", "lots\n"}, {"bad/memory.current", "1\n"}},
       plenty},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets its own subtree, so one row's files never reach another.
    const fs::path base = root / std::to_string(n++);
    MemorySources sources{base / "proc", base / "cgroup"};
    put(sources.proc / "meminfo", meminfo(20 * 1024 * 1024, 0));
    put(sources.proc / "self" / "cgroup", row.membership);
    for (const auto& [file, text] : row.files) put(sources.cgroup / file, text);
    auto bytes = available_memory_bytes(sources);
    // The message after << is evaluated only when the assertion fails, so error() is never called
    // on a success.
    ASSERT_TRUE(bytes.has_value()) << row.name << ": " << bytes.error().to_string();
    EXPECT_EQ(*bytes, row.expected) << row.name;
  }
}

TEST(AvailableMemory, MissingMeminfoFailsWithTheSystemError) {
  auto bytes = available_memory_bytes(MemorySources{test_temp_dir() / "none", test_temp_dir() / "none"});
  ASSERT_FALSE(bytes.has_value());
  // Only a substring is checked, since the text comes from the system.
  EXPECT_NE(bytes.error().to_string().find("No such file"), std::string::npos) << bytes.error().to_string();
}

TEST(AvailableMemory, InstalledProbeReplacesTheRealFigure) {
  auto real = available_memory_bytes();
  ASSERT_TRUE(real.has_value()) << real.error().to_string();
  // The installed probe answers in place of the real reading; an empty function removes it, so the
  // real figure returns.
  set_available_memory_probe([] { return Result<uint64_t>(42); });
  EXPECT_EQ(available_memory_bytes(), Result<uint64_t>(42));
  set_available_memory_probe({});
  EXPECT_TRUE(available_memory_bytes().has_value());
}

}  // namespace
}  // namespace tamberlin::platform
