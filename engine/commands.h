// The work behind each service command and engine mode, as the shell hands it over.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/render_request.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/cancel.h"
#include "engine/model.h"
#include "engine/service_state.h"

namespace tamberlin {

using Args = std::vector<std::string>;
using TrackOutcome = std::expected<TrackResult, TrackError>;

// The text-to-music render of one request with the given bundle folder; prints its own
// phase lines and receipt line.
Result<void> run_native_request(const Catalogue& catalogue, const std::filesystem::path& bundle, Request request,
                                ServiceState& state);

// The track operations "tempo", "analyze" and "match".
TrackOutcome run_track_analysis(const Catalogue& catalogue, const TrackRequest& request, const CancelFlag& cancel,
                                uint64_t request_id);

// The track operations "encode_guide" and "guided_render", run for the service.
TrackOutcome create_music_from_track_in_service(const Catalogue& catalogue, const TrackRequest& request,
                                                const std::filesystem::path& bundle, const CancelFlag& cancel,
                                                uint64_t request_id);

// Modes selected by the first argument, and the control modes of "--bundle".
// Every command and mode is handed the catalogue of pinned files it works with.
Result<void> run_install_tool(const Catalogue& catalogue, const Args& args);
Result<void> run_install_model(const Catalogue& catalogue, const Args& args);
Result<void> run_export_math(const Catalogue& catalogue, const Args& args);
Result<void> run_decode_proof(const Catalogue& catalogue, const Args& args);
Result<void> run_control_mode(const Catalogue& catalogue, const Args& args);

}  // namespace tamberlin
