// Renames that never replace an existing file (the MoveFileW counterpart) and flushing a
// written file and its folder to the disk (the FlushFileBuffers counterpart).
#pragma once

#include <cstdio>
#include <filesystem>

#include "core/error.h"

namespace tamberlin {

// Renames `from` to `to`; fails when `to` exists. The error is the system's reason.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the stream's buffers and the file's data to the disk.
Result<void> flush_to_disk(std::FILE* file);

// Flushes the folder's entries (a rename or deletion in it) to the disk.
Result<void> flush_folder(const std::filesystem::path& folder);

}  // namespace tamberlin
