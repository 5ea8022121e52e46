// The standard-input watcher of the install modes: it sets the shared cancel flag
// when the line "cancel" arrives, and otherwise stays silent.
#pragma once

#include "core/cancel.h"

namespace tamberlin {

// Reads lines until "cancel" (then sets the flag), the end of input or a read error.
void watch_stdin_for_cancel(CancelFlag flag);

// Start the watcher on a detached thread; it is never joined. False when no thread
// could be started (the installation then runs without a way to cancel it).
bool spawn_tool_install_watcher(const CancelFlag& flag);
bool spawn_model_install_watcher(const CancelFlag& flag);

}  // namespace tamberlin
