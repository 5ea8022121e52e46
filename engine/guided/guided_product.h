// engine/guided: music that follows a guide. The guide file and store, guide encoding from a
// track, the guided render and the result folder of a track-creation job.
//
// Guided generation: encoding a guide from part of a track and rendering new music that
// follows a guide, into a result folder, entirely on the CPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/cancel.h"
#include "core/error.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "core/window_json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// What a track control mode pins or replaces in a track-creation job; the service passes
// none. Paths are the control's command-line arguments.
struct TrackControlSettings {
  std::optional<std::filesystem::path> noise_replay_dir;  // recorded noise replayed instead of drawn
  std::optional<std::filesystem::path> dit_override;      // DiT loaded instead of the music files' one
  std::filesystem::path music_files_dir;                  // instead of the installed music pack folder
  std::filesystem::path encoder_model;                    // instead of the installed encoder pack's file
  OrtControlOptions ort_options;                          // for the DiT's CPU session
  bool compare_decoder = false;                           // also decode the whole latent in one run
  bool text_cache = false;                                // T5 conditioning through the text cache
};

// The installed files a job needs.
struct TrackCreationFiles {
  std::optional<std::filesystem::path> music;    // the Light music files folder (renders only)
  std::optional<std::filesystem::path> encoder;  // "encoder.onnx" (requests without a saved guide)
};

// A job is admitted only with at least this much memory available (10 GiB).
inline constexpr uint64_t kJobMemoryGate = 10737418240;

// The available memory for a new job in bytes, or an error when it is below the gate or
// cannot be read.
Result<uint64_t> check_job_memory();
// The user's answer to a refused admission; the probe's error is not shown.
TrackError memory_shortage_error(const Error& probe_error);

// The music files folder (renders) and the encoder model (no saved guide): the settings'
// paths as given, else the installed packs. Refusals: {io, "Couldn’t open the music files
// folder."}, {missing_model, "Download the Light music files first."}, {missing_model,
// "Download the track creation files first."}.
std::expected<TrackCreationFiles, TrackError> locate_track_creation_files(
    const Catalogue& catalogue, bool render, bool encoder_needed, const std::optional<TrackControlSettings>& settings);

// Writes "Track creation failed: {chain}" on standard error and gives the user's answer: the
// track error the chain carries, else {inference, "Couldn’t create music from this track.
// Your source was kept."}.
TrackError track_creation_failure_error(const Error& job_error);

// The track operations "encode_guide" and "guided_render", run for the service with the
// bundle folder named after "--bundle"; progress goes out through `emit_track_event`.
TrackOutcome create_music_from_track_in_service(const Catalogue& catalogue, const TrackRequest& request,
                                                const std::filesystem::path& bundle, const CancelFlag& cancel,
                                                uint64_t request_id);

// The same job as the track control modes run it, with their settings.
TrackOutcome create_music_from_track(const Catalogue& catalogue, const TrackRequest& request, const std::filesystem::path& bundle,
                                     const CancelFlag& cancel, uint64_t request_id,
                                     const std::optional<TrackControlSettings>& settings);

}  // namespace tamberlin
