// Runs a control mode of the test-catalogue engine with the pins of a controls fixture.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/control_fixture.h"

namespace tamberlin::testing {

// "--bundle" <bundle> <mode> <args...> after the "start" line.
inline ProcessResult run_control(const ControlsFixture& fixture, const std::string& mode,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--bundle", fixture.bundle, mode};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = {fixture.catalogue_env};
  return run_process(TAMBERLIN_TEST_ENGINE_EXE, all, "start\n", options);
}

}  // namespace tamberlin::testing
