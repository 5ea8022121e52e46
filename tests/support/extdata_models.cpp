/*
 * Finds the external-data model script and builds its models folder once per test process.
 */
#include "tests/support/extdata_models.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace tamberlin::testing {

const std::string& extdata_models_script() {
  static const std::string script =
      std::string("/usr/bin/python3 ") + TAMBERLIN_SOURCE_DIR + "/tests/fixtures/make_extdata_models.py ";
  return script;
}

const std::filesystem::path& extdata_models() {
  // The static lambda runs once per process. A failing script only records a test failure, and the
  // folder path is still returned.
  static const std::filesystem::path dir = [] {
    const std::filesystem::path out = test_temp_dir("models");
    const std::string command = extdata_models_script() + "models " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }();
  return dir;
}

}  // namespace tamberlin::testing
