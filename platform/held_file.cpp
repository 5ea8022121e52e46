/*
 * Opens files by descriptor and reads their stat identity from the descriptor or from a path. It
 * also sets non-waiting whole-file OFD locks, in read or write mode. Errors carry the system's
 * text for errno. hold_user_file combines these steps: it opens the file, checks it on the open
 * descriptor, and locks it shared.
 */
#include "platform/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

// Example: 2 s and 5 ns give 2000000005 ns.
int64_t to_ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Any other kind of file (FIFO, socket or device) keeps the default Other. Link is only seen from
// lstat or from a descriptor opened with O_PATH|O_NOFOLLOW on a link.
FileIdentity identity_from(const struct stat& st) {
  FileIdentity id;
  if (S_ISREG(st.st_mode)) {
    id.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    id.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    id.type = FileType::Link;
  }
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = uint64_t(st.st_size);
  id.mtime_ns = to_ns(st.st_mtim);
  id.ctime_ns = to_ns(st.st_ctim);
  return id;
}

Result<FileDescriptor> open_with(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return FileDescriptor(fd);
}

Result<void> set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however it grows
  lock.l_pid = 0;
  // F_OFD_SETLK never waits: a conflicting lock fails the call at once with the system's reason.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

// reset() closes this object's own descriptor before it takes over the other's; the guard keeps a
// self-move from closing it.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

Result<FileDescriptor> open_path_handle(const std::filesystem::path& path) {
  return open_with(path, O_PATH | O_NOFOLLOW);
}

Result<FileDescriptor> open_for_reading(const std::filesystem::path& path, bool follow_links) {
  return open_with(path, O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
}

// The type is checked with fstat on the descriptor that was opened, so the file that passes the
// check is the one held. On any failure the returned or dropped FileDescriptor closes it.
Result<FileDescriptor> hold_user_file(const std::filesystem::path& path) {
  Result<FileDescriptor> file = open_for_reading(path, true);
  if (!file) return file;
  Result<FileIdentity> id = identity_of(file->get());
  if (!id) return fail(id.error());
  // A folder gets the system's EISDIR text, matching what read_whole_file reports.
  if (id->type == FileType::Directory) return fail(os_error_text(EISDIR));
  if (id->type != FileType::Regular) return fail(platform::not_regular_file_error());
  if (Result<void> locked = lock_shared(file->get()); !locked) return fail(locked.error());
  return file;
}

Result<FileIdentity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  return identity_from(st);
}

Result<FileIdentity> identity_at(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(os_error_text(errno));
  return identity_from(st);
}

Result<void> lock_shared(int fd) { return set_lock(fd, F_RDLCK); }
Result<void> lock_exclusive(int fd) { return set_lock(fd, F_WRLCK); }

int64_t coarse_clock_now_ns() {
  // The coarse clock is cheap to read and only as fine as the kernel's tick, which suits comparing
  // against file times.
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return to_ns(now);
}

}  // namespace tamberlin
