// The guided render: new music that follows a guide, entirely on the CPU. The guide part is
// blended with seeded noise by the strength, the DiT (conditioned on the prompt through T5)
// runs the eight sampler steps, the latents are decoded in windows and "result.wav" is
// written into the job's result folder; the control settings of the track controls can
// replay recorded noise, swap the DiT, set its session options, compare the decoders and
// route the text step through the text cache, and then add raw F32 traces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/guide_artifact.h"
#include "core/json/json.h"
#include "core/track_request.h"
#include "core/window.h"
#include "core/window_json.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/model.h"
#include "engine/guided/progress_writer.h"
#include "engine/guided/result_folder.h"
#include "engine/inference/runtime.h"
#include "engine/render/math.h"
#include "engine/render/text_cache.h"

namespace tamberlin {

inline constexpr uint64_t kGuidedMaxFrames = 5292000;       // 120 s at 44.1 kHz
inline constexpr uint64_t kGuidedMaxDitLength = 1292;       // latent frames of 120 s
inline constexpr uint64_t kDecoderComparisonFrames = 1323000;  // 30 s

// What the track controls change in a render; all off for the track service.
struct GuidedRenderControls {
  std::optional<std::filesystem::path> reference_dir;  // recorded noise replayed
  std::optional<std::filesystem::path> dit_model;      // instead of "dit.onnx" of the music files
  OrtControlOptions ort_options;                       // of the DiT session
  bool compare_decoder = false;                        // also decode the whole latent at once
  bool text_cache = false;                             // T5 conditioning through the text cache
};

// The "render" object of a guided job's receipt.
struct GuidedRenderReceipt {
  std::string model_identity;
  uint64_t seed = 0;
  std::string prompt;
  double strength = 0;
  uint64_t sample_count = 0;  // F
  double sample_peak = 0;
  bool control_reference = false;
  Schedule schedule{};
  std::vector<Window> decoder_windows;
  bool decoder_control = false;
  bool external_dit_control = false;
  bool text_cache_requested = false;
  T5CacheReceipt text_cache;
  OrtControlOptions ort_options;
  double dit_load_seconds = 0;
  double sampling_seconds = 0;
};
json::Value guided_render_receipt_json(const GuidedRenderReceipt& receipt);

// Renders the part of the job's guide that the "guided_render" request selects into
// "result.wav" of the result folder (and the traces the controls ask for). The guide file
// is checked against its artifact first. Errors: "Not a render request", "Selected guide
// part is empty or too long", "Guide offset outside recording", "Whole decoder comparison
// is limited to30s", the cancellation track error, "Asset changed during verification" when
// a model of the music files no longer names the file `verifier` holds once its session is
// built, and those of the stages called.
Result<GuidedRenderReceipt> render_guided_music(const Catalogue& catalogue, const GuideArtifact& guide,
                                                const TrackRequest& request,
                                                const std::filesystem::path& music_files,
                                                const AssetVerifier& verifier, ResultFolder& folder,
                                                const CancelFlag& cancel, const TrackProgressWriter& progress,
                                                const GuidedRenderControls& controls);

// One DiT evaluation: the velocity for the latent x (256 × n values, 1 ≤ n ≤ 1292) at time
// t, with the prompt's T5 hidden states (256 × 768) and mask (256), and the clip length in
// seconds. Errors: "Unadmitted DiT length" before any run, "DiT output shape/nonfinite
// mismatch" for a first output that is not finite F32 values of the latent's shape, and
// ONNX Runtime's own.
Result<std::vector<float>> run_dit_velocity(const InferenceSession& dit, std::span<const float> x, float t,
                                            std::span<const float> t5_hidden, std::span<const float> t5_mask,
                                            float seconds_total);

// Frames to render: min(guide frames, seconds × 44100 rounded half to even, saturating).
uint64_t guided_frame_count(double seconds, uint64_t guide_sample_count);
// ceil(F / 4096), made even by adding one when odd.
uint64_t guided_latent_length(uint64_t frames);

// A guide segment of 256 × m values (channel-major) stretched to 256 × L values, the last
// guide frame repeated.
std::vector<float> pad_guide_latents(std::span<const float> segment, uint64_t L);

// 16-bit samples as F32 × 2^-15: the decoder traces, and the samples of "result.wav".
std::vector<float> pcm16_to_f32(std::span<const int16_t> samples);
std::vector<float> result_pcm_to_f32(std::span<const int16_t> samples);

}  // namespace tamberlin
