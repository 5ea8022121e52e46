/*
 * Holds the cleanup ownership of a job's result folder. A `ResultFolder` is made only by
 * `prepare_result_folder`, after the folder exists and is found empty. `create_result_file`
 * records each new file's path in it, and the destructor unlinks those paths unless `commit` was
 * called. Moves hand the record list to the new owner and clear it in the old one, so a recorded
 * file is unlinked by one object at most. The cancellation and progress helpers are thin wrappers
 * over the track-event functions.
 */
#include "engine/guided/result_folder.h"

#include <unistd.h>

#include <cmath>
#include <ranges>
#include <system_error>

#include "engine/render/tensor_file.h"
#include "engine/track/track_progress.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// System and generic categories carry an errno value, so they go through `platform::os_error`; any
// other category falls back to the code's message text.
Error system_error(const std::error_code& ec) {
  const bool errno_value = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return errno_value ? platform::os_error(ec.value()) : Error(ec.message());
}

// One plain name inside the folder: no separator, not "." or "..", nothing empty.
bool is_plain_file_name(std::string_view name) {
  // A NUL is rejected as well, because the system calls would read the name only up to it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

ResultFolder::ResultFolder(ResultFolder&& other) noexcept
    : path_(std::move(other.path_)), created_(std::move(other.created_)), committed_(other.committed_) {
  // With the list cleared, the moved-from object's destructor unlinks nothing, even though its
  // `committed_` flag stays false.
  other.created_.clear();
}

ResultFolder& ResultFolder::operator=(ResultFolder&& other) noexcept {
  if (this != &other) {
    // The target first releases its own folder, unlinking its uncommitted files, before it takes
    // over the other's state.
    remove_uncommitted();
    path_ = std::move(other.path_);
    created_ = std::move(other.created_);
    committed_ = other.committed_;
    other.created_.clear();
  }
  return *this;
}

ResultFolder::~ResultFolder() { remove_uncommitted(); }

void ResultFolder::record_created_file(fs::path file) { created_.push_back(std::move(file)); }

void ResultFolder::remove_uncommitted() {
  if (!committed_) {
    for (const fs::path& file : created_ | std::views::reverse) (void)::unlink(file.c_str());
  }
  // The list is cleared even after a commit, so a second call does nothing.
  created_.clear();
}

Result<ResultFolder> prepare_result_folder(const fs::path& folder) {
  // 1.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(system_error(ec));
  // 2.
  fs::directory_iterator listing(folder, ec);
  if (ec) return fail(system_error(ec));
  if (listing != fs::directory_iterator()) return fail("Result folder already contains files");
  // 3.
  return ResultFolder(folder);
}

Result<platform::FileHandle> create_result_file(ResultFolder& folder, std::string_view name) {
  if (!is_plain_file_name(name)) return fail("Result file name must not leave the result folder");
  const fs::path path = folder.path() / fs::path(name);
  Result<platform::FileHandle> file = platform::FileHandle::create_new(path);
  // Only a successful create is recorded. `create_new` does not overwrite, so a file that was
  // already there is never recorded and never removed by this folder.
  if (file) folder.record_created_file(path);
  return file;
}

Result<void> write_result_file(ResultFolder& folder, std::string_view name, std::span<const uint8_t> bytes) {
  Result<platform::FileHandle> file = create_result_file(folder, name);
  if (!file) return fail(file.error());
  // A failed write or sync returns before `close`.
  if (auto ok = file->write_all(bytes); !ok) return ok;
  if (auto ok = file->sync(); !ok) return ok;
  return file->close();
}

Result<void> write_guided_trace(ResultFolder& folder, std::string_view name, std::span<const float> values,
                                bool enabled) {
  if (!enabled) return {};
  // Every value is checked before anything is created, so one bad value leaves no partial file
  // behind.
  for (float v : values) {
    if (!std::isfinite(v)) return fail("Non-finite trace");
  }
  const std::string bytes = encode_f32_le(values);
  return write_result_file(folder, name,
                           std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Taking the folder by value moves it into the parameter, and that parameter's destructor does the
// removal when this returns.
void discard_result_folder(ResultFolder folder) { (void)folder; }

Result<void> check_job_cancelled(const CancelFlag& cancel) {
  // Turns the cancellation `TrackError` into the general `Error` that the other steps return.
  if (std::optional<TrackError> cancelled = cancelled_track_error(cancel)) return fail(track_error_as_error(*cancelled));
  return {};
}

void emit_track_progress(uint64_t request_id, const TrackProgress& progress) {
  emit_track_event(request_id, progress);
}

}  // namespace tamberlin
