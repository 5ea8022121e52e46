/*
 * Works out how much memory a job may still take. It adds meminfo's MemAvailable and SwapFree,
 * converted from kB to bytes with saturation. It then lowers that sum to the smallest headroom of
 * any memory cgroup listed in self/cgroup, walking each group up to its hierarchy root. Unreadable
 * or unparsable cgroup files, and a v2 limit of "max", count as no limit. A process-wide probe
 * slot, guarded by a mutex, can replace the whole figure; while it holds an empty function, the
 * real reading runs.
 */
#include "platform/available_memory.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tamberlin::platform {
namespace {

namespace fs = std::filesystem;

// Files under /proc and /sys report a size of 0, so they are read to their end.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Spaces and tabs go from the front, and those plus line endings from the back, so a file's
// trailing newline does not stop parsing.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  text = trimmed(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only text made entirely of digits counts: "42\n" trims to "42", but "42 kB", an empty string
  // or a value above UINT64_MAX gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Results saturate at UINT64_MAX instead of wrapping, so a huge figure stays an upper bound rather
// than turning small.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// For example, 8 kB gives 8192 bytes; anything above UINT64_MAX / 1024 gives UINT64_MAX.
uint64_t saturating_kib(uint64_t kib) { return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024; }

// There is always at least one part: "a,,b" gives "a", "", "b"; an empty text gives one empty
// part; a trailing separator leaves a final empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Limit minus usage of one cgroup folder, when both files are there and readable.
std::optional<uint64_t> group_headroom(const fs::path& folder, const char* limit_file, const char* usage_file) {
  auto limit_text = read_small_file(folder / limit_file);
  auto usage_text = read_small_file(folder / usage_file);
  if (!limit_text || !usage_text) return std::nullopt;
  if (trimmed(*limit_text) == "max") return std::nullopt;  // cgroup v2: no limit
  auto limit = parse_u64(*limit_text);
  auto usage = parse_u64(*usage_text);
  if (!limit || !usage) return std::nullopt;
  // A group already over its limit reports 0, e.g. limit 100 and usage 120 give 0 rather than
  // wrapping.
  return *limit > *usage ? *limit - *usage : 0;
}

// The smallest headroom of a group and its ancestors inside one mounted hierarchy.
std::optional<uint64_t> hierarchy_headroom(const fs::path& mount, std::string_view group, const char* limit_file,
                                           const char* usage_file) {
  std::optional<uint64_t> smallest;
  // relative_path drops the leading '/', so "/a/b" becomes "a/b" and `mount / relative` stays
  // under the mount.
  fs::path relative = fs::path(std::string(group)).relative_path();
  // For group "/a/b" this checks "a/b", then "a", then the mount root itself (empty relative
  // path). Levels without readable files are skipped, and the smallest headroom found wins.
  for (;;) {
    if (auto headroom = group_headroom(mount / relative, limit_file, usage_file))
      smallest = smallest ? std::min(*smallest, *headroom) : *headroom;
    if (relative.empty()) return smallest;
    relative = relative.parent_path();
  }
}

// The headroom of every memory cgroup named in "<proc>/self/cgroup", v1 and v2 alike.
std::optional<uint64_t> cgroup_headroom(const MemorySources& sources) {
  auto membership = read_small_file(sources.proc / "self" / "cgroup");
  if (!membership) return std::nullopt;
  std::optional<uint64_t> smallest;
  auto take = [&smallest](std::optional<uint64_t> headroom) {
    if (headroom) smallest = smallest ? std::min(*smallest, *headroom) : *headroom;
  };
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-id:controller-list:path"; the path itself may hold ':'.
    size_t first = line.find(':');
    // The second colon is searched for only when a first one exists; a line with fewer than two
    // colons is skipped.
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers(line.data() + first + 1, second - first - 1);
    std::string_view group(line.data() + second + 1, line.size() - second - 1);
    // Hierarchy id 0 with an empty controller list is the cgroup v2 line. Its group is looked up
    // both at the cgroup root and under "unified", where either may hold the v2 mount.
    if (std::string_view(line).substr(0, first) == "0" && controllers.empty()) {
      take(hierarchy_headroom(sources.cgroup, group, "memory.max", "memory.current"));
      take(hierarchy_headroom(sources.cgroup / "unified", group, "memory.max", "memory.current"));
      continue;
    }
    // A v1 line counts only when "memory" is one of its comma-separated controllers, e.g.
    // "4:cpu,memory:/a".
    for (std::string_view controller : split(controllers, ',')) {
      if (controller != "memory") continue;
      take(hierarchy_headroom(sources.cgroup / "memory", group, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
  }
  return smallest;
}

// The installed probe and the mutex that guards reading and replacing it.
struct ProbeSlot {
  std::mutex mutex;
  std::function<Result<uint64_t>()> probe;
};

ProbeSlot& probe_slot() {
  // The slot is allocated once and never deleted, so it stays valid even for code that runs during
  // static destruction.
  static ProbeSlot* slot = new ProbeSlot();
  return *slot;
}

}  // namespace

Result<uint64_t> meminfo_available_bytes(std::string_view meminfo) {
  std::optional<uint64_t> available, swap_free;
  for (std::string_view line : split(meminfo, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmed(line.substr(colon + 1));
    // A trailing "kB" unit is stripped: "MemAvailable:   2048 kB" gives 2048, which becomes
    // 2097152 bytes below.
    if (value.ends_with("kB")) value = trimmed(value.substr(0, value.size() - 2));
    if (name == "MemAvailable") available = parse_u64(value);
    if (name == "SwapFree") swap_free = parse_u64(value);
  }
  // Both lines must be present and parse; if either is missing, no partial figure is returned.
  if (!available || !swap_free) return fail("Memory figures unavailable");
  return saturating_add(saturating_kib(*available), saturating_kib(*swap_free));
}

Result<uint64_t> available_memory_bytes(const MemorySources& sources) {
  std::ifstream in(sources.proc / "meminfo", std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bytes = meminfo_available_bytes(text);
  if (!bytes) return bytes;
  // Cgroup headroom can only lower the meminfo figure; when no group yields a headroom, the figure
  // stands.
  if (auto headroom = cgroup_headroom(sources)) return std::min(*bytes, *headroom);
  return bytes;
}

Result<uint64_t> available_memory_bytes() {
  ProbeSlot& slot = probe_slot();
  std::function<Result<uint64_t>()> probe;
  {
    std::lock_guard lock(slot.mutex);
    probe = slot.probe;
  }
  if (probe) return probe();
  return available_memory_bytes(MemorySources{});
}

void set_available_memory_probe(std::function<Result<uint64_t>()> probe) {
  ProbeSlot& slot = probe_slot();
  std::lock_guard lock(slot.mutex);
  slot.probe = std::move(probe);
}

}  // namespace tamberlin::platform
