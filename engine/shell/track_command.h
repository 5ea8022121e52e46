// The service's "track" command: one track job run to its end, its progress lines and
// its one final event.
#pragma once

#include <cstdint>

#include "core/args.h"
#include "core/cancel.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// The answer to a "track" command whose request cannot be read.
TrackError audio_file_required_error();

// Hands the job to track analysis or to guided generation by its operation.
TrackOutcome run_track_command(const Catalogue& catalogue, uint64_t request_id, const Args& args,
                               const CancelFlag& cancel, const TrackRequest& request);

}  // namespace tamberlin
