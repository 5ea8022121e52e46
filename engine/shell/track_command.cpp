/*
 * Routes one track job by its operation. Encode-guide and guided-render operations make music from
 * the track with the bundle folder in args[2]; every other operation goes to track analysis. Both
 * paths receive the same request id and cancel flag.
 */
#include "engine/shell/track_command.h"

#include <variant>

#include "engine/guided/guided_product.h"
#include "engine/track/track_analysis.h"

namespace tamberlin {

TrackError audio_file_required_error() { return TrackError{TrackErrorCode::InvalidRequest, "Choose an audio file."}; }

TrackOutcome run_track_command(const Catalogue& catalogue, uint64_t request_id, const Args& args,
                               const CancelFlag& cancel, const TrackRequest& request) {
  bool creates_music = std::holds_alternative<EncodeGuideOperation>(request.operation) ||
                       std::holds_alternative<GuidedRenderOperation>(request.operation);
  if (creates_music) return create_music_from_track_in_service(catalogue, request, args.at(2), cancel, request_id);
  return run_track_analysis(catalogue, request, cancel, request_id);
}

}  // namespace tamberlin
