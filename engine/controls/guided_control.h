// The guided control: a guided render recorded on the reference platform replayed stage by
// stage on the CPU. The recorded sampler arithmetic, the guide encoder, the text encoder, the
// DiT and a diagnostic copy of the decoder each run on inputs that isolate one source of
// difference; every tensor, the float audio and the receipt go into a new control folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

inline constexpr std::string_view kGuidedControlSchema = "tamberlin.guided-control/1";

// The sizes of an admitted recording: m frames at 44.1 kHz, L latent frames (m / 4096
// rounded up), P = 4096 × L padded frames and l recorded PCM frames (m or P).
struct GuidedControlSizes {
  uint64_t frames = 0;         // m
  uint64_t latent_length = 0;  // L
  uint64_t padded_frames = 0;  // P
  uint64_t pcm_frames = 0;     // l
  double seconds = 0;          // the recording's "seconds_total"
};

// The admission of a recorded receipt, in order: the configuration (small music model, seed
// 41001, 8 steps, strength 0.5, guidance 1.0), the length (16384, 220500 or 441000 frames;
// only 16384 without an encoder model), the recorded PCM length, the duration and the
// decoder's noise policy. Each refusal is one fixed text.
Result<GuidedControlSizes> admit_guided_recording(const json::Value& receipt, bool with_encoder);

// Every value to the nearest half (ties to even) and back, as a stored guide holds it; a
// value that does not fit half precision fails with "Guide F16 storage overflow".
Result<std::vector<float>> push_f16_rounded(std::span<const float> values);

// "--guided-control": replays the recording of `fixture_dir` into `output_dir` (created with
// its parents when missing, else it must be empty), verifying the small music model's files
// of `model_dir` and `bundle` first and the encoder model against its pin when one is given.
// Prints one phase line per stage and the receipt as the last line. A failed run leaves
// every file it wrote (profiles included) in the folder, which then refuses another run.
Result<void> run_guided_control(const Catalogue& catalogue, const std::filesystem::path& bundle,
                                const std::filesystem::path& model_dir, const std::filesystem::path& fixture_dir,
                                const std::filesystem::path& output_dir,
                                const std::optional<std::filesystem::path>& encoder_model);

}  // namespace tamberlin
