/*
 * Writes an output file under a staging name in the target's folder, then renames it onto the
 * target. `clear` removes a leftover file at the staging name, `write` creates and flushes the
 * whole file, and `commit` moves it into place. The destructor deletes the staging file only if no
 * commit succeeded.
 */
#include "engine/render/staged_output.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

std::filesystem::path staging_name(const std::filesystem::path& target) {
  // The pid keeps processes apart, and the shared atomic counter keeps calls within one process
  // apart. Two outputs for "out.wav" in process 1234 stage as ".out.wav.1234-0.partial" and
  // ".out.wav.1234-1.partial".
  static std::atomic<uint64_t> counter{0};
  std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + ".partial";
  return target.parent_path() / name;
}

}  // namespace

// `target` has already been moved from, so the staging name is built from `target_`; this works
// because `target_` is declared before `staging_`.
StagedOutput::StagedOutput(std::filesystem::path target)
    : target_(std::move(target)), staging_(staging_name(target_)) {}

// A removal failure is ignored here, since a destructor cannot report it.
StagedOutput::~StagedOutput() {
  if (!committed_ && platform::path_kind(staging_) != platform::PathKind::missing)
    (void)platform::remove_file(staging_);
}

Result<void> StagedOutput::clear() {
  if (platform::path_kind(staging_) == platform::PathKind::missing) return {};
  return platform::remove_file(staging_);
}

Result<void> StagedOutput::write(std::string_view bytes) {
  auto file = platform::FileHandle::create_new(staging_);
  if (!file) return fail(file.error());
  if (auto r = file->write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); !r)
    return r;
  // The data is synced before close, so the later rename cannot expose a file whose contents never
  // reached the disk.
  if (auto r = file->sync(); !r) return r;
  return file->close();
}

Result<void> StagedOutput::commit() {
  if (auto r = platform::rename_replace(staging_, target_); !r) return r;
  committed_ = true;
  return {};
}

}  // namespace tamberlin
