// A fresh folder per running test under the build tree, so tests that CTest runs in
// parallel never share files.
#pragma once

#include <filesystem>
#include <string>

namespace tamberlin::testing {

// build/test-tmp/<Suite>.<Test>-<pid>[/<sub>], emptied on first use in each test process
// (outside a test, such as in a suite set-up, the name is "no-test").
std::filesystem::path test_temp_dir(const std::string& sub = "");

}  // namespace tamberlin::testing
