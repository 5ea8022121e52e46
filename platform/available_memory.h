// How much memory a new job may still commit: what the kernel reports as available (RAM
// that can be had without swapping, plus free swap), capped by the headroom of every memory
// cgroup the process belongs to (limit minus usage, cgroup v1 or v2, each ancestor too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace tamberlin::platform {

// Where the figures are read: "<proc>/meminfo", "<proc>/self/cgroup" and the cgroup
// hierarchies mounted under `cgroup` ("memory/" for v1; the root or "unified/" for v2).
struct MemorySources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path cgroup = "/sys/fs/cgroup";
};

// MemAvailable + SwapFree in bytes (saturating), capped by the smallest cgroup headroom
// (0 when a group already uses more than its limit). Fails with the system's error when
// meminfo cannot be read, or "Memory figures unavailable" when it lacks either line.
// Cgroup files that cannot be read or parsed count as no limit.
Result<uint64_t> available_memory_bytes(const MemorySources& sources);

// The same figure for this process, or what a probe installed for tests returns.
Result<uint64_t> available_memory_bytes();

// Replaces the figure of `available_memory_bytes()` for the whole process; an empty
// function puts the real one back. Only the test build of the engine installs one.
void set_available_memory_probe(std::function<Result<uint64_t>()> probe);

// MemAvailable + SwapFree of a meminfo text, in bytes (saturating).
Result<uint64_t> meminfo_available_bytes(std::string_view meminfo);

}  // namespace tamberlin::platform
