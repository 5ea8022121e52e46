// Plain file access for streaming rewrites: an owned descriptor with positioned reads,
// appending writes and flushes, plus the path checks, deletes and replacing renames
// that staged outputs need. Files are opened for reading without blocking and looked at on
// the open descriptor, so a FIFO named in place of a file never stalls a reader. Failures
// carry the operating system's own error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace tamberlin::platform {

enum class PathKind { missing, regular_file, link, directory, other };

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens an existing file for reading, links followed. The open never blocks: a FIFO in
  // place of the file opens at once, so look at what was opened (regular_size) before
  // reading from a path that a request, a fixture or an argument names.
  static Result<FileHandle> open_read(const std::filesystem::path& path);
  // Creates a new file for writing; fails when anything exists at the path (links included).
  static Result<FileHandle> create_new(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  // Reads up to buffer.size() bytes at offset; returns fewer only at the end of the file.
  Result<size_t> read_at(uint64_t offset, std::span<std::uint8_t> buffer) const;
  // Writes every byte at the current end of what this handle wrote.
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  Result<uint64_t> size() const;
  // The size of a regular file; none for anything else (a FIFO, socket, device or folder),
  // which must not be read.
  Result<std::optional<uint64_t>> regular_size() const;
  // What the open descriptor is (never `missing` or `link`).
  Result<PathKind> kind() const;
  // The whole content of a regular file of `size` bytes from its start; a file that ends
  // early gives what it holds.
  Result<std::string> read_whole(uint64_t size) const;
  // Flushes the file's data and metadata to the disk.
  Result<void> sync();
  // Starts writing the range's data to the disk without waiting for it.
  Result<void> start_flush(uint64_t offset, uint64_t length);
  // Writes the range's data to the disk and waits until it is there (data only: sync()
  // still has to follow for the metadata).
  Result<void> wait_flush(uint64_t offset, uint64_t length);
  Result<void> close();

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The operating system's error text for an error number, as every failure here reads:
// "No such file or directory (os error 2)".
Error os_error(int code);

// The error a read reports when the file ends before the requested bytes.
Error end_of_file_error();

// Looks at the path itself without following a link; unreadable attributes count as missing.
PathKind path_kind(const std::filesystem::path& path);

// The error of reading something that is not a regular file (a FIFO, socket or device).
Error not_regular_file_error();

// The whole content of a regular file, or the operating system's error. The file is opened
// without blocking and looked at first: a folder fails as reading it would, anything else
// that is not a regular file with not_regular_file_error().
Result<std::string> read_whole_file(const std::filesystem::path& path);

Result<void> remove_file(const std::filesystem::path& path);
// Creates one folder; fails when anything exists at the path or its parent is missing.
Result<void> create_new_directory(const std::filesystem::path& path);
// Removes a folder only when it is empty.
Result<void> remove_empty_directory(const std::filesystem::path& path);
// Moves a file onto a name, replacing a file there, and flushes the folder entry.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` as the whole content of `path`: first to a new staging file beside it
// (".<name>.<pid>.partial"), flushed, then renamed over the path. On failure the staging
// file is removed and whatever stood at the path is left as it was.
Result<void> write_file_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tamberlin::platform
