/*
 * Resolves an open descriptor to its canonical path through /proc, and picks the per-user data
 * folder from the environment, where an empty variable counts as unset.
 */
#include "platform/paths.h"

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/held_file.h"

namespace tamberlin {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<std::filesystem::path> canonical_path_of(int fd) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // realpath with a null buffer allocates its result, so free releases it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(proc.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error_text(errno));
  return std::filesystem::path(resolved.get());
}

std::optional<std::filesystem::path> local_app_data_folder() {
  if (auto value = non_empty_env("LOCALAPPDATA")) return std::filesystem::path(*value);
  // A relative XDG_DATA_HOME is skipped in favour of HOME.
  if (auto value = non_empty_env("XDG_DATA_HOME"); value && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  if (auto home = non_empty_env("HOME")) return std::filesystem::path(*home) / ".local/share";
  return std::nullopt;
}

}  // namespace tamberlin
