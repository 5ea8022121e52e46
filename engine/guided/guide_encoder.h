// Guide encoding from a track: the selected part of a user's recording is decoded as
// 44.1 kHz stereo, run through the guide encoder "encoder.onnx" on the CPU in chunks of 128
// latents with up to 16 latents of context on each side, rounded to half precision and
// stored as "guide.safetensors" in the job's result folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/guide_artifact.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/model.h"
#include "engine/guided/progress_writer.h"
#include "engine/guided/result_folder.h"
#include "engine/inference/runtime.h"

namespace tamberlin {

inline constexpr uint64_t kEncoderChunkLatents = 128;
inline constexpr uint64_t kEncoderContextLatents = 16;

// The part of a recording to encode, as the job takes it from the request.
struct GuideEncodingRequest {
  std::filesystem::path source;
  double offset = 0;              // seconds into the recording
  std::optional<double> seconds;  // none: to the end of the recording
  float strength = 0;
  std::filesystem::path encoder_model;
  bool trace = false;  // "encoder-input.f32" and "encoder-latent.f32" (track controls only)
};

// One encoder run of the plan, in latents: the chunk a..b of the even length, e the end of
// the latents kept, and the window s..t (W = t - s latents) fed to the encoder.
struct EncoderChunk {
  uint64_t a = 0, b = 0, e = 0, s = 0, t = 0, W = 0;
  friend bool operator==(const EncoderChunk&, const EncoderChunk&) = default;
};

// The chunks that encode L latents (the plan runs over L rounded up to even).
std::vector<EncoderChunk> encoder_chunk_plan(uint64_t L);

// Encodes the part into the result folder's "guide.safetensors" and returns its artifact;
// the guide file is recorded in the folder. User errors travel as track errors:
// {audio_decode, "Couldn’t read this audio file."} and {cancelled, "Cancelled."}; other
// errors: "Choose a mono or stereo recording", "Selected part is outside the recording",
// "Selected part is empty", "Encoder output shape/nonfinite mismatch", "Asset changed during
// verification" when the encoder model no longer names the file `verifier` holds once its
// session is built, and those of the stages called.
Result<GuideArtifact> encode_guide_from_track(const Catalogue& catalogue, const GuideEncodingRequest& request,
                                              const AssetVerifier& verifier, ResultFolder& folder,
                                              const CancelFlag& cancel, const TrackProgressWriter& progress);

// One run of the guide encoder on W latents' worth of planar 44.1 kHz stereo (2 × W × 4096
// values, all left samples then all right): input "audio" [1, 2, W × 4096], output 0 read as
// [1, 256, W] finite F32 values, channel-major. Errors: "Encoder output shape/nonfinite
// mismatch" and ONNX Runtime's own.
Result<std::vector<float>> run_guide_encoder(const InferenceSession& session, std::vector<float> planar, uint64_t W);

// Interleaved stereo samples as the encoder's planar input: every left sample, then every
// right one.
std::vector<float> collect_encoder_input(std::span<const float> interleaved);

}  // namespace tamberlin
