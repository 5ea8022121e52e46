/*
 * Each progress record becomes one event line on standard output; a record with no text is
 * dropped.
 */
#include "engine/track/track_progress.h"

#include "platform/stdio.h"

namespace tamberlin {

void emit_track_event(uint64_t request_id, const TrackProgress& progress) {
  auto text = track_event_text(TrackEvent{request_id, progress});
  if (text) platform::write_stdout_line(*text);
}

}  // namespace tamberlin
