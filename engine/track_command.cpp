/*
 * Routes one "track" command to guided generation or to track analysis by its operation, and
 * writes each progress record as an event line on standard output.
 */
#include "engine/track_command.h"

#include <variant>

#include "platform/stdio.h"

namespace tamberlin {

TrackError audio_file_required_error() { return TrackError{TrackErrorCode::InvalidRequest, "Choose an audio file."}; }

void emit_track_event(uint64_t request_id, const TrackProgress& progress) {
  auto text = track_event_text(TrackEvent{request_id, progress});
  if (text) platform::write_stdout_line(*text);
}

// EncodeGuide and GuidedRender operations go to guided generation, which also receives the third
// command argument; every other operation goes to track analysis with the same request id.
// args.at(2) throws std::out_of_range when there are fewer than three arguments.
TrackOutcome run_track_command(const Catalogue& catalogue, uint64_t request_id, const Args& args,
                               const CancelFlag& cancel, const TrackRequest& request) {
  bool creates_music = std::holds_alternative<EncodeGuideOperation>(request.operation) ||
                       std::holds_alternative<GuidedRenderOperation>(request.operation);
  if (creates_music) return create_music_from_track_in_service(catalogue, request, args.at(2), cancel, request_id);
  return run_track_analysis(catalogue, request, cancel, request_id);
}

}  // namespace tamberlin
