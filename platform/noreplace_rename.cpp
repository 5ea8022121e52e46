/*
 * Wraps Linux calls for renames that refuse to overwrite and for pushing file data and folder
 * entries to the disk, turning each failed call into its strerror text.
 */
#include "platform/noreplace_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamberlin {

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only EINVAL and ENOSYS fall back to the hard link; EEXIST or any other error is returned as
  // is.
  if (errno != EINVAL && errno != ENOSYS) return fail(std::strerror(errno));
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
  // If unlink fails, the file keeps both names.
  if (::unlink(from.c_str()) != 0) return fail(std::strerror(errno));
  return {};
}

Result<void> flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return fail(std::strerror(errno));
  if (::fsync(::fileno(file)) != 0) return fail(std::strerror(errno));
  return {};
}

Result<void> flush_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(saved));
  return {};
}

}  // namespace tamberlin
