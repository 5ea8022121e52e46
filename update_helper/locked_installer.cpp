#include "update_helper/locked_installer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace tamberlin::updater {
namespace {

// What the system says of a path that holds a NUL byte: it cannot name any file.
constexpr char kNulInPath[] = "file name contained an unexpected NUL byte";

Result<std::string> canonical(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(kNulInPath);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error(errno));
  return std::string(resolved.get());
}

}  // namespace

Result<LockedInstaller> LockedInstaller::open(std::string_view staged_path) {
  LockedInstaller held;
  auto path = canonical(staged_path);
  if (!path) return std::unexpected(path.error());
  held.canonical_path_ = std::move(*path);

  size_t slash = held.canonical_path_.rfind('/');
  std::string name = held.canonical_path_.substr(slash + 1);
  if (slash == std::string::npos || name.empty()) return fail("Installer directory missing");
  std::string folder = slash == 0 ? "/" : held.canonical_path_.substr(0, slash);

  held.folder_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.folder_) return fail(os_error(errno));
  // Opened beside the held folder, never through a link; non-blocking so a FIFO put in
  // its place cannot stall the open (it is refused below).
  held.file_ = UniqueFd(::openat(held.folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!held.file_) return fail(os_error(errno));

  struct stat st {};
  if (::fstat(held.file_.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("Installer must be a regular file");
  int flags = ::fcntl(held.file_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(held.file_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error(errno));
  // Our own writers honour this lock; the file is also only ever read through this descriptor.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(held.file_.get(), F_OFD_SETLK, &lock) != 0) return fail(os_error(errno));
  return held;
}

Result<uint64_t> LockedInstaller::size() const {
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return fail(os_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<std::vector<uint8_t>> LockedInstaller::read(uint64_t limit) const {
  std::vector<uint8_t> bytes;
  uint64_t offset = 0;
  while (offset < limit) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(limit - offset, 1 << 20));
    bytes.resize(static_cast<size_t>(offset) + chunk);
    ssize_t got = ::pread(file_.get(), bytes.data() + offset, chunk, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (got == 0) break;
    offset += static_cast<uint64_t>(got);
  }
  bytes.resize(static_cast<size_t>(offset));
  return bytes;
}

}  // namespace tamberlin::updater
