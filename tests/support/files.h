// Small file helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamberlin::testing {

// The whole file's bytes; empty when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// Writes the bytes as the whole file (created or truncated); false when that fails.
bool write_file_bytes(const std::filesystem::path& path, const std::string& bytes);

// The file's little-endian F32 values (a trailing partial value is dropped); empty when it
// cannot be read.
std::vector<float> read_f32(const std::filesystem::path& path);
// Writes the values as the whole file, little-endian F32; the test fails when that fails.
void write_f32(const std::filesystem::path& path, const std::vector<float>& values);

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace tamberlin::testing
