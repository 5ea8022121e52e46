// A handle on the desktop application's process (a pidfd), held from the handshake until
// the process has ended or the wait gives up.
#pragma once

#include <cstdint>

#include "update_helper/error.h"
#include "update_helper/unique_fd.h"

namespace tamberlin::updater {

class ParentProcess {
 public:
  // Fails when no process with this id exists.
  static Result<ParentProcess> open(uint32_t pid);

  enum class Wait { Exited, TimedOut, Failed };
  // Waits at most `timeout_ms` milliseconds for the process to end.
  Wait wait(int timeout_ms) const;
  Result<> close();

 private:
  UniqueFd pidfd_;
};

}  // namespace tamberlin::updater
