// "--analysis-control": one audio file through the engine's own track-analysis path outside
// the service, keeping every model window, the MusicCoCa features and embedding of each
// window and the pooled embedding as raw F32 files beside the pooled output, and returning the
// track result with a record of the decoding and a style match of the pooled vector as saved.
// `run_control_track` is the per-file part that the starters control runs too.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/error.h"
#include "core/json/json.h"
#include "core/track_event.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// The track operation a control runs: tag suggestions and tempo with the channels averaged,
// or style matches from the first channel.
enum class ControlOperation : uint8_t { Analyze = 0, Match = 1 };
// How the file is decoded: as the product decodes it (the system decoders for MP3 files and
// AAC tracks, the portable decoder for the rest), or every file by the system decoders.
enum class ControlDecoder : uint8_t { ProductDefault = 0, MediaFoundation = 1 };

// Verifies the MusicCoCa files of `matching_dir`, loads them, reads the model windows,
// embeds each window (writing "actual-window-{i}.f32", "actual-features-{i}.f32" and
// "actual-embedding-{i}.f32" into the pooled output's folder), writes the pooled embedding
// to `pooled_output` (created new) and ranks it. Failures are the track service's user
// sentences; the files written before one stay.
std::expected<TrackResult, TrackError> run_control_track(const Catalogue& catalogue, uint64_t request_id,
                                                         const std::filesystem::path& source,
                                                         ControlOperation operation, ControlDecoder decoder,
                                                         const std::filesystem::path& matching_dir,
                                                         const std::filesystem::path& pooled_output);

// The analysis document: the track result's keys, then "control_decode" and "reference_match"
// (the style match of the pooled file read back). The product decoder runs "analyze", the
// Media Foundation one "match".
std::expected<json::Value, TrackError> run_analysis_control(const Catalogue& catalogue,
                                                            const std::filesystem::path& source,
                                                            const std::filesystem::path& matching_dir,
                                                            const std::filesystem::path& pooled_output,
                                                            ControlDecoder decoder);
std::expected<json::Value, TrackError> analysis_control_product_decoder(const Catalogue& catalogue,
                                                                        const std::filesystem::path& source,
                                                                        const std::filesystem::path& matching_dir,
                                                                        const std::filesystem::path& pooled_output);
std::expected<json::Value, TrackError> analysis_control_media_foundation(const Catalogue& catalogue,
                                                                         const std::filesystem::path& source,
                                                                         const std::filesystem::path& matching_dir,
                                                                         const std::filesystem::path& pooled_output);

// {io, "Couldn’t save the analysis control."}; the cause is dropped.
TrackError save_control_error(const Error& cause);

}  // namespace tamberlin
