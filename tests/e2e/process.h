// Runs a program as a child process with pipes on all three standard streams.
#pragma once

#include <optional>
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

namespace tamberlin::testing {

// A child process driven line by line: what it answers can decide what is sent next.
class InteractiveProcess {
 public:
  InteractiveProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});
  ~InteractiveProcess();
  InteractiveProcess(const InteractiveProcess&) = delete;
  InteractiveProcess& operator=(const InteractiveProcess&) = delete;

  void send(const std::string& text);
  // The next line of standard output without its "\n"; nothing at the end of output or
  // after 60 seconds without a line.
  std::optional<std::string> read_line();
  // Closes standard input and waits for the exit; the remaining output is kept in `rest`.
  ProcessResult finish();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

}  // namespace tamberlin::testing
