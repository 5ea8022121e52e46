/*
 * Holds a Linux pidfd on a process and waits on it with poll, which marks the descriptor readable
 * once the process has ended.
 */
#include "update_helper/parent_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tamberlin::updater {

Result<ParentProcess> ParentProcess::open(uint32_t pid) {
  // Ids above INT32_MAX cannot be a pid_t, so they fail as if no such process exists.
  if (pid > static_cast<uint32_t>(INT32_MAX)) return fail(os_handle_error(ESRCH));
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) return fail(os_handle_error(errno));
  ParentProcess parent;
  parent.pidfd_ = UniqueFd(static_cast<int>(fd));
  return parent;
}

ParentProcess::Wait ParentProcess::wait(int timeout_ms) const {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole wait, so a retry after EINTR polls only for the time still left
  // rather than a fresh timeout.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left < 0 ? 0 : left));
    // A wake without POLLIN, such as one reporting only an error or an invalid descriptor, counts
    // as a failed wait.
    if (ready > 0) return (entry.revents & POLLIN) ? Wait::Exited : Wait::Failed;
    if (ready == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
}

Result<> ParentProcess::close() {
  if (int error = pidfd_.reset(); error != 0) return fail(os_handle_error(error));
  return {};
}

}  // namespace tamberlin::updater
