// The track-creation job: one admitted "encode_guide" or "guided_render" request carried out
// into its result folder. It verifies the pinned files it will load, binds ONNX Runtime,
// encodes the guide from the track or loads the saved one, renders for "guided_render",
// writes "receipt.json" and commits the folder; any failure leaves the folder as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json/json.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/model.h"
#include "engine/guided/guided_product.h"
#include "engine/guided/progress_writer.h"

namespace tamberlin {

inline constexpr std::string_view kProductTrackSchema = "tamberlin.product-track/1";
inline constexpr std::string_view kGuidedEnvironmentName = "tamberlin-guided-small-cpu";

// Everything the entry hands to the job.
struct TrackCreationJob {
  std::filesystem::path directory;  // the result folder
  uint64_t request_id = 0;
  CancelFlag cancel;
  std::filesystem::path bundle;
  TrackCreationFiles files;
  TrackRequest request;
  double offset = 0;
  std::optional<double> seconds;
  double strength = 0;
  std::optional<TrackControlSettings> settings;
  bool render = false;
  uint64_t available_memory = 0;  // the memory admission's figure
  std::chrono::steady_clock::time_point start;
  TrackProgressWriter progress;  // the service's: a "progress" line with the request id
};

// Runs the job; errors are chains of context texts, cancellations and user sentences of the
// guide steps among them as track errors (see `track_error_in`).
Result<TrackResult> run_track_creation_job(const Catalogue& catalogue, const TrackCreationJob& job);

// Verifies the runtime files of the small-music pipeline, its "models/" files when the job
// has a music files folder, and the encoder when it has one, against their pins; the
// returned verifier holds them open. Errors: "Native manifest", "Asset path", "Asset bytes",
// "Asset SHA", the cancellation track error and those of the verifier.
Result<AssetVerifier> verify_native_manifest(const Catalogue& catalogue, const std::filesystem::path& bundle,
                                             const TrackCreationFiles& files, const CancelFlag& cancel);

}  // namespace tamberlin
