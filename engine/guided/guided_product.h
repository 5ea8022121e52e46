// engine/guided: music that follows a guide. The guide file and store, guide encoding from a
// track, the guided render and the result folder of a track-creation job.
//
// Guided generation: encoding a guide from part of a track and rendering new music that
// follows a guide, into a result folder, entirely on the CPU.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/cancel.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// The track operations "encode_guide" and "guided_render", run for the service with the
// bundle folder named after "--bundle"; progress goes out through `emit_track_event`.
TrackOutcome create_music_from_track_in_service(const Catalogue& catalogue, const TrackRequest& request,
                                                const std::filesystem::path& bundle, const CancelFlag& cancel,
                                                uint64_t request_id);

}  // namespace tamberlin
