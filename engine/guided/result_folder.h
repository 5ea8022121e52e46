// The result folder of a track-creation job and the two helpers every stage of the job
// uses. The folder must start empty; every file in it is created new and recorded, and
// unless the job commits, the recorded files are removed again, newest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/track_event.h"
#include "platform/file_io.h"

namespace tamberlin {

class ResultFolder {
 public:
  ResultFolder(ResultFolder&& other) noexcept;
  ResultFolder& operator=(ResultFolder&& other) noexcept;
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;
  // The release of the folder: see `discard_result_folder`.
  ~ResultFolder();

  const std::filesystem::path& path() const { return path_; }
  // Full paths of the files created so far, in creation order.
  const std::vector<std::filesystem::path>& created_files() const { return created_; }
  bool committed() const { return committed_; }

  // Records a file that another writer made in the folder (the job's guide file).
  void record_created_file(std::filesystem::path file);
  // The job reached its end: the release keeps every file.
  void commit() { committed_ = true; }

 private:
  friend Result<ResultFolder> prepare_result_folder(const std::filesystem::path& folder);
  explicit ResultFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove_uncommitted();

  std::filesystem::path path_;
  std::vector<std::filesystem::path> created_;
  bool committed_ = false;
};

// Creates the folder with every missing parent and requires it to be empty: any entry,
// or a listing that fails part-way, gives "Result folder already contains files".
Result<ResultFolder> prepare_result_folder(const std::filesystem::path& folder);

// Creates `name` in the folder as a new file (never overwriting) and records its path;
// the caller writes to the returned file. A name must be one plain file name, so that
// nothing is ever created outside the folder.
Result<platform::FileHandle> create_result_file(ResultFolder& folder, std::string_view name);

// Creates `name`, writes every byte, flushes it to the disk and closes it. After a failed
// write or flush the file stays recorded, so an uncommitted release removes it.
Result<void> write_result_file(ResultFolder& folder, std::string_view name, std::span<const uint8_t> bytes);

// When enabled, writes the values as a raw little-endian F32 file; a value that is not
// finite fails with "Non-finite trace" and creates nothing. When disabled, does nothing.
Result<void> write_guided_trace(ResultFolder& folder, std::string_view name, std::span<const float> values,
                                bool enabled);

// Releases the folder: unless committed, removes the recorded files from the newest to
// the oldest, ignoring removal errors. The folder itself stays.
void discard_result_folder(ResultFolder folder);

// The error value that carries TrackError {cancelled, "Cancelled."} when the flag is set.
Result<void> check_job_cancelled(const CancelFlag& cancel);

// Writes one "progress" track event line with the request id; a failed write is ignored.
void emit_track_progress(uint64_t request_id, const TrackProgress& progress);

}  // namespace tamberlin
