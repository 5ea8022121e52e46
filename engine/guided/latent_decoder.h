// Guided latent decoding: the final latents of a guided render become 16-bit stereo PCM at
// 44.1 kHz through the music files' "decoder.onnx" on the CPU, decoded as one window or in
// the overlapping windows of the decoder plan and stitched into one interleaved buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/window.h"
#include "engine/catalogue/asset.h"
#include "engine/guided/progress_writer.h"

namespace tamberlin {

struct DecodedAudio {
  std::vector<int16_t> pcm;      // F × 2 interleaved samples
  std::vector<Window> windows;   // the windows decoded, in order
};

// Decodes the 256 × L channel-major latents into F frames (F ≤ L × 4096). `windowed` uses
// the decoder window plan of L, otherwise the single window {0, L, 0, L, 0, L}. Reports
// (decoding, w, n) before each window and (decoding, n, n) at the end. Errors: the
// cancellation track error, "Decoder output shape mismatch", "Decoder PCM range" (cause
// "number too large/small to fit in target type"), "Asset changed during verification" when
// "decoder.onnx" no longer names the file `verifier` holds, and ONNX Runtime's own.
Result<DecodedAudio> run_latent_decoder(const std::filesystem::path& music_files, std::span<const float> latents,
                                        uint64_t L, uint64_t F, bool windowed, const AssetVerifier& verifier,
                                        const CancelFlag& cancel, const TrackProgressWriter& progress);

// Copies the owned frames of one decoded window ([1, size × 4096, 2] values) into the PCM
// of F frames: frames dst_lo × 4096 up to min(dst_hi × 4096, F), read from window frame
// src_lo × 4096 on. Every value must fit 16 bits ("Decoder PCM range").
Result<void> stitch_guided_window(std::span<const int32_t> output, const Window& window, uint64_t F,
                                  std::span<int16_t> pcm);

}  // namespace tamberlin
