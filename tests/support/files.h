// Small file helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

namespace tamberlin::testing {

// The whole file's bytes; empty when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace tamberlin::testing
