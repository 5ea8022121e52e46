#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace tamberlin::testing {

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tamberlin::testing
