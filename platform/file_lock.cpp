/*
 * Takes a whole-file write lock through fcntl's open-file-description locks, never waiting. The
 * FileLock owns the descriptor, so its destructor or move-assignment closes it and that releases
 * the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamberlin {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::lock_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error(std::strerror(errno)).context("Cannot open lock file " + path.string()));
  // The descriptor is wrapped before locking, so a refused lock still closes it when `lock` goes
  // out of scope.
  FileLock lock(fd);
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file
  // OFD locks belong to the open descriptor, not the process, so a second FileLock on the same
  // file in this process is refused too.
  if (::fcntl(fd, F_OFD_SETLK, &request) != 0) return fail(std::strerror(errno));
  return lock;
}

}  // namespace tamberlin
