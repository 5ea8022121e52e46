// An output file written under a staging name beside its final name and moved into
// place only when complete; a staging file that is never committed is removed, so a
// failed job leaves nothing half written behind.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"

namespace tamberlin {

class StagedOutput {
 public:
  // Stages for `target`: ".{file name}.{process id}-{n}.partial" in the same folder.
  explicit StagedOutput(std::filesystem::path target);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& staging() const { return staging_; }

  // Removes a leftover file at the staging name, if any.
  Result<void> clear();
  // Writes `bytes` as the whole staging file (created new) and flushes it to the disk.
  Result<void> write(std::string_view bytes);
  // Renames the staging file onto the target, replacing what is there.
  Result<void> commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path staging_;
  bool committed_ = false;
};

}  // namespace tamberlin
