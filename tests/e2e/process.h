// Runs a program as a child process with pipes on all three standard streams.
#pragma once

#include <string>
#include <vector>

namespace tamberlin::testing {

struct ProcessResult {
  int status = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct ProcessOptions {
  bool close_stdout_early = false;  // the parent closes its read end before the child writes
  std::vector<std::string> env;     // extra NAME=value entries
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const ProcessOptions& options = {});

// The engine under test.
ProcessResult run_engine(const std::vector<std::string>& args, const std::string& input = "",
                         const ProcessOptions& options = {});

// A fresh empty folder under the build tree.
std::string fresh_dir(const std::string& name);

}  // namespace tamberlin::testing
