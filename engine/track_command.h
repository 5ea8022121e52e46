// The service's "track" command: one track job run to its end, its progress lines and
// its one final event.
#pragma once

#include <cstdint>

#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/cancel.h"
#include "engine/commands.h"
#include "engine/model.h"

namespace tamberlin {

// The answer to a "track" command whose request cannot be read.
TrackError audio_file_required_error();

// Writes one "progress" event line for the job and flushes it.
void emit_track_event(uint64_t request_id, const TrackProgress& progress);

// Hands the job to track analysis or to guided generation by its operation.
TrackOutcome run_track_command(const Catalogue& catalogue, uint64_t request_id, const Args& args,
                               const CancelFlag& cancel, const TrackRequest& request);

}  // namespace tamberlin
