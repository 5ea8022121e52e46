// engine/track: the user's own tracks. Decoding, analysis windows, MusicCoCa embeddings through
// LiteRT, tempo, ranking against the built-in banks, and the track jobs' progress lines.
//
// Track analysis: the track operations "tempo", "analyze" and "match" on the user's own
// audio file, run to their end on the calling thread.
#pragma once

#include <cstdint>

#include "core/cancel.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// Runs one "tempo", "analyze" or "match" job; progress goes out through
// `emit_track_event` with `request_id`.
TrackOutcome run_track_analysis(const Catalogue& catalogue, const TrackRequest& request, const CancelFlag& cancel,
                                uint64_t request_id);

}  // namespace tamberlin
