// Download throughput: one large pinned file fetched from the loopback test server by the
// engine's ranged, resumable download (8 MiB ranges, resume records, flushes) against the
// `curl` command line fetching the same file from the same server in one request. The
// counter "ratio" is curl's time over ours: 1.0 means as fast as curl. Run 0 writes to a
// memory-backed folder (/dev/shm), which shows the transfer path itself; run 1 writes to
// the temporary folder on disk, where our flush of every 8 MiB range to the device (which
// curl never does) bounds the speed by the disk's write rate.
#include <cstring>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "engine/catalogue/digest.h"
#include "engine/catalogue/download.h"
// The benchmark programs link only the engine library, so the test server is built in here.
#include "tests/support/http_test_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = size_t(512) << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DownloadAgainstCurl(benchmark::State& state) {
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  std::string bytes(kFileSize, '\0');
  std::mt19937_64 rng(11);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = rng();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  auto content = std::make_shared<const std::string>(std::move(bytes));
  tamberlin::testing::HttpTestServer server([&](const tamberlin::testing::HttpTestRequest& request, size_t) {
    return tamberlin::testing::serve_file(request, content, "\"bench\"");
  });
  fs::path base = state.range(0) == 0 && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string dir = (base / "tamberlin-download-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  tamberlin::PackFile file{"model.bin", kFileSize, tamberlin::sha256_hex(*content), server.url("/model.bin")};
  auto context = tamberlin::installer_context(dir);
  if (!context) std::abort();
  std::string curl_command = "curl -s -o " + dir + "/curl.bin " + file.url;

  double ours = 1e9, theirs = 1e9;
  for (auto _ : state) {
    fs::remove(fs::path(dir) / "model.bin");
    uint64_t last = 0;
    tamberlin::ProgressThrottle throttle;
    throttle.write_line = [](std::string_view) {};
    tamberlin::ProgressReporter reporter{kFileSize, 0, file.path, &last, &throttle,
                                         tamberlin::emit_tool_install_progress};
    auto start = Clock::now();
    auto done = tamberlin::download_pack_file(*context, dir, file, tamberlin::CancelFlag(), reporter);
    ours = std::min(ours, seconds_since(start));
    if (!done) state.SkipWithError(done.error().to_string().c_str());

    fs::remove(fs::path(dir) / "curl.bin");
    start = Clock::now();
    if (std::system(curl_command.c_str()) != 0) state.SkipWithError("curl failed");
    theirs = std::min(theirs, seconds_since(start));
    if (fs::file_size(fs::path(dir) / "curl.bin") != kFileSize) state.SkipWithError("curl fetched a short file");
  }
  state.counters["ours_MiB_per_s"] = double(kFileSize) / (1 << 20) / ours;
  state.counters["curl_MiB_per_s"] = double(kFileSize) / (1 << 20) / theirs;
  state.counters["ratio"] = theirs / ours;
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadAgainstCurl)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
