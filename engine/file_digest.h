// SHA-256 of a whole file as 64 lowercase hexadecimal characters, read through one
// 64 KiB buffer.
#pragma once

#include <string>

#include "core/error.h"

namespace tamberlin {

Result<std::string> sha256_file_hex(const std::string& path);

}  // namespace tamberlin
