// The guide store: writing a guide file together with the GuideArtifact that describes it,
// proving that a file still is the guide its artifact describes, cutting the part a render
// asks for out of a saved guide, and the identity of the guided pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "core/guide_artifact.h"
#include "core/track_request.h"
#include "engine/catalogue/model.h"
#include "engine/guided/guide.h"
#include "engine/guided/result_folder.h"

namespace tamberlin {

// The largest guide file the store reads: 300 MiB.
inline constexpr uint64_t kGuideStorageLimit = 314572800;
// The name of the job's guide file in its result folder.
inline constexpr std::string_view kJobGuideFileName = "guide.safetensors";

// Writes the guide as a new file at `path` and describes it. Strength must be finite and
// 0.01 to 1, the source offset finite and not negative.
Result<GuideArtifact> store_guide(const LatentGuide& guide, const std::filesystem::path& path,
                                  std::string_view source_name, double source_offset, float strength,
                                  const CancelFlag& cancel);

// Checks the artifact, then reads its file (held open against writers, never past
// 300 MiB, never through a link, FIFO or device), checks the file's SHA-256 against the
// artifact and returns the file's guide when it matches the artifact. A set flag gives
// the error that carries TrackError {cancelled, "Cancelled."}.
Result<LatentGuide> validate_stored_guide(const Catalogue& catalogue, const GuideArtifact& artifact,
                                          const CancelFlag& cancel);

// For a "guided_render" request that names a saved guide (its file being the request's
// "source"): checks the saved guide, cuts the selected part out of it and stores that part
// as "guide.safetensors" in the result folder, recorded there. A saved guide that fails its
// check gives the error that carries TrackError {invalid_request, "The saved track guide
// changed. Choose its track again."}.
Result<GuideArtifact> load_stored_guide(const Catalogue& catalogue, const TrackRequest& request,
                                        ResultFolder& folder, const CancelFlag& cancel);

// "winguided_cpu_" and 16 lowercase hexadecimal characters naming the guided pipeline.
Result<std::string> guided_pipeline_identity(const Catalogue& catalogue);

// The identity of the small-music encoder pack, against which stored guides are checked.
Result<std::string> pinned_encoder_identity(const Catalogue& catalogue);

// Rounds channel-major F32 latents (256 per frame) to a new guide of variant 0; fails with
// "Guide latent shape", the count rule's error, or "Non-finite guide latents after F16
// quantization" for a value that is not finite as a half.
Result<LatentGuide> check_quantized_guide(std::string encoder_identity, uint64_t sample_count,
                                          std::span<const float> latents);

}  // namespace tamberlin
