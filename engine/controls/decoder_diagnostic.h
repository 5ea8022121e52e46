// One run of the diagnostic decoder: a whole latent decoded at once with the noise input held
// at zero, and the three inner tensors the model exposes checked and returned.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "engine/inference/runtime.h"

namespace tamberlin {

struct DecoderDiagnostic {
  std::vector<float> pcm;                // channel-major: the first `frames` left, then right samples
  std::vector<float> scaled_latent;      // 256 x L
  std::vector<float> noise_applied_latent;  // 256 x L
};

// Runs the session (the diagnostic decoder with its latent length fixed to L = latent.size()
// / 256) on the latent. Its first output must be finite F32 [1, 2, 4096 x L] with `frames` at
// most 4096 x L, the other two finite F32 [1, 256, L].
Result<DecoderDiagnostic> run_decoder_diagnostic(const InferenceSession& session, std::span<const float> latent,
                                                 uint64_t frames);

}  // namespace tamberlin
