/*
 * Builds a folder per test and per process under the build tree and empties it only once per
 * process.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

namespace tamberlin::testing {

std::filesystem::path test_temp_dir(const std::string& sub) {
  static std::set<std::filesystem::path> prepared;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
  for (char& c : name)
    if (c == '/') c = '_';
  name += "-" + std::to_string(::getpid());
  std::filesystem::path dir = std::filesystem::path(TAMBERLIN_BINARY_DIR) / "test-tmp" / name;
  if (!sub.empty()) dir /= sub;
  // Later calls in the same process return the folder as the test left it.
  if (prepared.insert(dir).second) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  return dir;
}

}  // namespace tamberlin::testing
