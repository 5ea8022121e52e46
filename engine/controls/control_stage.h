// The verification controls that run one stage of the engine in isolation or replay a
// recorded run: each writes its raw tensors, receipts and lines itself and returns its outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/json/json.h"
#include "core/track_event.h"
#include "core/window_json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// "--decode-control": the source audio decoded by each decoder path into a new folder.
Result<void> run_decode_control(const Catalogue& catalogue, const std::filesystem::path& source,
                                const std::filesystem::path& output_dir);

// "--encoder-control": the guide encoder run once on a raw F32 input.
Result<void> run_encoder_control(const Catalogue& catalogue, const std::filesystem::path& bundle,
                                 const std::filesystem::path& encoder_model, const std::filesystem::path& input,
                                 const std::filesystem::path& output, const std::filesystem::path& receipt);

// "--analysis-control": one file through the track analysis path with the product's
// decoder or with the Media Foundation source; writes the pooled embedding and returns the
// analysis document.
std::expected<json::Value, TrackError> analysis_control_product_decoder(const Catalogue& catalogue,
                                                                        const std::filesystem::path& source,
                                                                        const std::filesystem::path& matching_dir,
                                                                        const std::filesystem::path& pooled_output);
std::expected<json::Value, TrackError> analysis_control_media_foundation(const Catalogue& catalogue,
                                                                         const std::filesystem::path& source,
                                                                         const std::filesystem::path& matching_dir,
                                                                         const std::filesystem::path& pooled_output);

// "--analysis-windows-control": recorded windows through the embedding models.
Result<json::Value> run_analysis_windows_control(const Catalogue& catalogue, const std::filesystem::path& matching_dir,
                                                 const std::filesystem::path& windows_dir,
                                                 const std::filesystem::path& embedding_dir,
                                                 const std::filesystem::path& output_dir);

// "--analysis-starters-control": every starter track through the analysis path.
Result<json::Value> run_starters_control(const Catalogue& catalogue, const std::filesystem::path& matching_dir,
                                         const std::filesystem::path& starters_dir,
                                         const std::filesystem::path& output_dir);

// The ORT options of a mask: bit 0 disable_prepacking, bit 1 device_initializers, bit 2
// cpu_arena_off; above 7 fails with "ORT control mask must be0..7".
Result<OrtControlOptions> parse_ort_control_mask(uint8_t mask);

}  // namespace tamberlin
