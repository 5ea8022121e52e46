/*
 * Whole-file read and write helpers, folder listing, and raw F32 read and write used across the
 * tests.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tamberlin::testing {

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty stream, and so an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return out.good();
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The first error stops the listing, and the names found up to then are still sorted and
  // returned.
  for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<float> read_f32(const std::filesystem::path& path) {
  const std::string bytes = read_file_bytes(path);
  // Integer division drops a trailing partial value, e.g. 10 bytes give 2 floats; the bytes are
  // copied as they are.
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

void write_f32(const std::filesystem::path& path, const std::vector<float>& values) {
  // The float bytes are copied straight into a string and written through write_file_bytes.
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  EXPECT_TRUE(write_file_bytes(path, bytes)) << path;
}

}  // namespace tamberlin::testing
