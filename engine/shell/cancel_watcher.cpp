/*
 * Runs the standard-input cancel watcher, keeping the stdin lock for as long as it reads lines.
 * Both spawn functions share one helper that starts the watcher on a detached thread.
 */
#include "engine/shell/cancel_watcher.h"

#include <system_error>
#include <thread>
#include <variant>

#include "platform/stdio.h"

namespace tamberlin {
namespace {

void cancel_watcher_thread(CancelFlag flag) { watch_stdin_for_cancel(std::move(flag)); }

bool spawn_watcher(const CancelFlag& flag) {
  try {
    // std::thread stores its own copy of the flag, so the detached thread does not depend on the
    // caller's reference; a failed start arrives as std::system_error.
    std::thread(cancel_watcher_thread, flag).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void watch_stdin_for_cancel(CancelFlag flag) {
  platform::StdinLock stdin_lock;
  for (;;) {
    platform::StdinLine line = platform::read_stdin_line(stdin_lock);
    auto* text = std::get_if<std::string>(&line);
    if (!text) return;  // end of input or a read error: stop silently
    // Only an exact "cancel" line counts; any other line is skipped and reading goes on.
    if (*text == "cancel") {
      flag.request_cancel();
      return;
    }
  }
}

bool spawn_tool_install_watcher(const CancelFlag& flag) { return spawn_watcher(flag); }
bool spawn_model_install_watcher(const CancelFlag& flag) { return spawn_watcher(flag); }

}  // namespace tamberlin
