// Standard input and output as the engine uses them: whole lines read through one
// process-wide lock, protocol lines written unbuffered so each reaches the reader at once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace tamberlin::platform {

struct EndOfInput {};

// A line without its "\n" (and a "\r" right before it), the end of input, or a read error.
using StdinLine = std::variant<std::string, EndOfInput, Error>;

// The process-wide standard-input lock. Whoever reads lines holds it.
class StdinLock {
 public:
  StdinLock();
  ~StdinLock();
  StdinLock(const StdinLock&) = delete;
  StdinLock& operator=(const StdinLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Reads the next line from standard input; the caller holds a StdinLock. Input that is
// not valid UTF-8 is a read error.
StdinLine read_stdin_line(const StdinLock& held);

// Writes `line` and "\n" to standard output in one piece. A write that fails (a closed
// pipe included) ends the process at once with status 1 and a line on standard error.
void write_stdout_line(std::string_view line);

// Writes one line to standard error, ignoring failures.
void write_stderr_line(std::string_view line);

// Makes writes to a closed pipe fail with EPIPE instead of killing the process.
void ignore_sigpipe();

}  // namespace tamberlin::platform
