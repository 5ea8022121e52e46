/*
 * Wraps POSIX file calls so that each failure becomes an Error built by os_error from errno.
 * FileHandle owns one descriptor: it can be moved but not copied, and it is closed when dropped or
 * by close(). Reads are positioned pread loops, so they never move the file offset, while writes
 * advance it. The path helpers act on names and flush the containing folder after creating or
 * renaming an entry. write_file_replacing joins them in order: create a staging file, write it,
 * sync it, close it, rename it over the target, then flush the folder.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tamberlin::platform {
namespace {

// errno is read at the moment of the call, so this must come straight after the failing system
// call, before anything else can overwrite errno.
std::unexpected<Error> last_os_error() { return std::unexpected(os_error(errno)); }

// Fsyncs the folder that holds `path`, which makes a newly created or renamed entry in it last. A
// bare name has an empty parent, so the current folder "." is used instead.
Result<void> sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  int rc = ::fsync(fd);
  // errno is saved before close(), because close can change it and the fsync failure is the error
  // to report.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(saved));
  return {};
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// The self-move guard matters: without it the handle would close its own descriptor and then keep
// the closed number.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<FileHandle> FileHandle::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return last_os_error();
  return FileHandle(fd);
}

// pread can return fewer bytes than asked, so the loop continues from offset+done. EINTR retries
// the read, and n == 0 means end of file. Example: a 10-byte buffer at an offset with only 4 bytes
// left returns 4.
Result<size_t> FileHandle::read_at(uint64_t offset, std::span<std::uint8_t> buffer) const {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> FileHandle::write_all(std::span<const std::uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Plain write continues at the descriptor's offset, so a partial write resumes with the rest
    // of the bytes and each call appends after the last.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<uint64_t> FileHandle::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  return static_cast<uint64_t>(st.st_size);
}

Result<std::optional<uint64_t>> FileHandle::regular_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

Result<PathKind> FileHandle::kind() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  if (S_ISREG(st.st_mode)) return PathKind::regular_file;
  if (S_ISDIR(st.st_mode)) return PathKind::directory;
  return PathKind::other;
}

Result<std::string> FileHandle::read_whole(uint64_t size) const {
  // Refuses a size the string cannot hold, with EFBIG, before trying to allocate it.
  if (size > std::string().max_size()) return std::unexpected(os_error(EFBIG));
  std::string bytes(size, '\0');
  auto got = read_at(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  if (!got) return fail(got.error());
  // Trims to the bytes actually read, so a file that shrank after its size was taken comes back
  // shorter, not padded with zeros.
  bytes.resize(*got);
  return bytes;
}

Result<void> FileHandle::sync() {
  if (::fsync(fd_) != 0) return last_os_error();
  return {};
}

Result<void> FileHandle::start_flush(uint64_t offset, uint64_t length) {
  // SYNC_FILE_RANGE_WRITE alone queues writeback of the range and returns without waiting.
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
    return last_os_error();
  return {};
}

Result<void> FileHandle::wait_flush(uint64_t offset, uint64_t length) {
  // WAIT_BEFORE waits out writeback already in flight, WRITE starts the range, and WAIT_AFTER
  // waits until it finishes. A length of 0 covers everything from the offset to the end of the
  // file.
  const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), flags) != 0)
    return last_os_error();
  return {};
}

Result<void> FileHandle::close() {
  // fd_ is cleared before close, so the handle counts as closed even when close fails. The
  // destructor then never closes the number a second time.
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return last_os_error();
  return {};
}

Error os_error(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

Error end_of_file_error() { return Error("failed to fill whole buffer"); }

PathKind path_kind(const std::filesystem::path& path) {
  struct stat st {};
  // Any lstat failure, not only a missing entry, is reported as missing.
  if (::lstat(path.c_str(), &st) != 0) return PathKind::missing;
  if (S_ISLNK(st.st_mode)) return PathKind::link;
  if (S_ISDIR(st.st_mode)) return PathKind::directory;
  if (S_ISREG(st.st_mode)) return PathKind::regular_file;
  return PathKind::other;
}

Error not_regular_file_error() { return Error("Not a regular file"); }

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = FileHandle::open_read(path);
  if (!file) return fail(file.error());
  auto size = file->regular_size();
  if (!size) return fail(size.error());
  // No size means the descriptor is not a regular file. A folder gets EISDIR; anything else,
  // including a failed kind() lookup, gets not_regular_file_error.
  if (!*size) {
    auto kind = file->kind();
    if (kind && *kind == PathKind::directory) return std::unexpected(os_error(EISDIR));
    return std::unexpected(not_regular_file_error());
  }
  return file->read_whole(**size);
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> create_new_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return last_os_error();
  // The folder already exists when this sync runs, so a sync error is returned even though the
  // mkdir succeeded.
  return sync_folder_of(path);
}

Result<void> remove_empty_directory(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  // Flushes the destination's folder, where the renamed entry now lives.
  return sync_folder_of(to);
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Example: path "out/a.bin" in process 42 stages at "out/.a.bin.42.partial". The folder part
  // comes from parent_path, so a bare name stages in the current folder.
  const std::filesystem::path staging =
      path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".partial");
  // create_new refuses any existing entry, so a stale staging file must be removed first or every
  // retry would fail.
  if (path_kind(staging) != PathKind::missing) {
    if (auto gone = remove_file(staging); !gone) return gone;  // left by an earlier run of this pid
  }
  auto written = [&]() -> Result<void> {
    auto file = FileHandle::create_new(staging);
    if (!file) return fail(file.error());
    if (auto ok = file->write_all(bytes); !ok) return ok;
    if (auto ok = file->sync(); !ok) return ok;
    if (auto ok = file->close(); !ok) return ok;
    return rename_replace(staging, path);
  }();
  // After a successful rename the staging name no longer exists, so this only cleans up a failed
  // attempt. Its own removal error is dropped, so the caller sees the first failure.
  if (!written && path_kind(staging) != PathKind::missing) (void)remove_file(staging);
  return written;
}

}  // namespace tamberlin::platform
