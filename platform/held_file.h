// Files held open by descriptor: opening without following links, advisory OFD locks
// that the engine's own readers and writers honour, and the identity of a file
// (device, inode, size, times) used to notice that it changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace tamberlin {

// Owns one file descriptor; closes it when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

enum class FileType { Regular, Directory, Link, Other };

// What a stat call reports of one file; two equal identities mean the same unchanged
// file, as far as metadata can tell.
struct FileIdentity {
  FileType type = FileType::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The text of an operating-system error number.
std::string os_error_text(int error_number);

// A path-only handle of `path` itself (O_PATH|O_NOFOLLOW): never blocks, never reads.
Result<FileDescriptor> open_path_handle(const std::filesystem::path& path);
// Opens an existing file for reading: O_RDONLY|O_CLOEXEC, O_NOFOLLOW unless
// `follow_links`, and O_NONBLOCK so that a FIFO in place of the file cannot stall
// the caller.
Result<FileDescriptor> open_for_reading(const std::filesystem::path& path, bool follow_links = false);

Result<FileIdentity> identity_of(int fd);
// lstat when `follow_links` is false, stat otherwise.
Result<FileIdentity> identity_at(const std::filesystem::path& path, bool follow_links);

// Opens a user's own file (an audio track) as the engine holds it while reading it: reading
// only, links followed (the user chose the file), anything but a regular file refused, and
// a shared lock that the engine's own writers honour. Errors are the system's.
Result<FileDescriptor> hold_user_file(const std::filesystem::path& path);

// Whole-file OFD locks, never waiting. A reader's shared lock keeps our writers out; a
// writer takes the exclusive lock before it changes a file.
Result<void> lock_shared(int fd);
Result<void> lock_exclusive(int fd);

// The file system's coarse clock (the one file times are stamped from), in nanoseconds.
int64_t coarse_clock_now_ns();

}  // namespace tamberlin
