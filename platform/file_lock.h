// Whole-file advisory locks that hold across processes (the LockFileEx counterpart):
// open a lock file without following links and take a non-waiting lock on it. The lock
// lasts as long as the FileLock and is released when it is closed.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace tamberlin {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens `path` for reading and writing (created empty when missing, a link is refused)
  // and takes an exclusive lock without waiting. A lock held elsewhere fails with the
  // system's reason.
  static Result<FileLock> lock_exclusive(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tamberlin
