// "--analysis-windows-control": five frozen model windows recorded on the reference platform,
// checked by size and SHA-256, fed without decoding or resampling through the engine's own
// MusicCoCa models in three session arrangements (one retained model, a fresh model per window,
// the encoder alone on the recorded features); every vector goes into a new folder as raw F32
// with the pooled embeddings and a "tamberlin.analysis-windows-control/1" receipt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// Runs the control, printing one event line per window of each pass; returns the receipt.
// A run that fails keeps the files it wrote; "receipt.json" is written only by a complete run.
Result<json::Value> run_analysis_windows_control(const Catalogue& catalogue, const std::filesystem::path& matching_dir,
                                                 const std::filesystem::path& windows_dir,
                                                 const std::filesystem::path& features_dir,
                                                 const std::filesystem::path& output_dir);

// "converted-window-0.f32" to "converted-window-4.f32" of the windows folder, 160000 values each.
Result<std::vector<std::vector<float>>> load_mac_windows(const std::filesystem::path& windows_dir,
                                                         const json::Value& meta);

// One raw F32 file of a reference folder, checked against the first "artifacts" entry of its
// name in the folder's parsed "meta.json": its size on the disk, then the entry's "bytes" and
// "sha256" against the bytes read, then every value finite.
Result<std::vector<float>> load_reference_artifacts(const std::filesystem::path& folder, const json::Value& meta,
                                                    std::string_view name, uint64_t count);

// The F32 mean of 768-value embeddings, summed in order; nothing is normalised.
Result<std::vector<float>> check_pooled_embeddings(const std::vector<std::vector<float>>& embeddings);

// Creates the file new and writes the values as little-endian F32, flushed to the disk; a
// non-finite value fails with "Nonfinite trace" before anything is created.
Result<void> write_f32_trace(const std::filesystem::path& path, std::span<const float> values);

}  // namespace tamberlin
