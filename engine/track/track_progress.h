// How a running track job reports to the service: each progress record goes out as one
// "progress" track event line with the job's request id.
#pragma once

#include <cstdint>

#include "core/track_event.h"

namespace tamberlin {

// Writes {"event":"progress","request_id":…,…} on standard output; a record that cannot be
// written as text is dropped.
void emit_track_event(uint64_t request_id, const TrackProgress& progress);

}  // namespace tamberlin
