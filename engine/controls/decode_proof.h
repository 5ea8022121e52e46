// The decoder proof of "--decode-proof": verifies the medium bundle against its pinned
// descriptor, runs the latent decoder once on the CPU for one latent of 2 to 64 frames and
// writes the decoder's PCM output as raw little-endian signed 32-bit integers.
#pragma once

#include <cstdint>

#include "core/args.h"
#include "core/error.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

inline constexpr uint64_t kProofMinLength = 2;
inline constexpr uint64_t kProofMaxLength = 64;
// The ONNX Runtime environment name of the proof.
inline constexpr const char* kDecoderProofEnvironment = "tamberlin-native-decoder-proof";
// The profiling prefix inside the models folder.
inline constexpr const char* kDecoderProofProfile = "decode-proof.profile";

// The mode itself: reads its arguments by position (bundle, models folder, length,
// latent file, output file).
Result<void> run_decode_proof(const Catalogue& catalogue, const Args& args);

}  // namespace tamberlin
