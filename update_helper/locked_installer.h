// The staged installer held for the length of an install run: its canonical path, a
// descriptor on its folder and a read-locked descriptor on the file itself. Every read
// goes through the held descriptor, so the bytes checked are the bytes later run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update_helper/error.h"
#include "update_helper/unique_fd.h"

namespace tamberlin::updater {

class LockedInstaller {
 public:
  // Resolves the path (links followed), opens the folder and then the file, and refuses
  // anything but a regular file.
  static Result<LockedInstaller> open(std::string_view staged_path);

  const std::string& canonical_path() const { return canonical_path_; }
  Result<uint64_t> size() const;
  // The file from its start, at most `limit` bytes.
  Result<std::vector<uint8_t>> read(uint64_t limit) const;

 private:
  std::string canonical_path_;
  UniqueFd folder_;  // declared first: closed after the file
  UniqueFd file_;
};

}  // namespace tamberlin::updater
