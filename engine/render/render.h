// engine/render: the text-to-music render. Tokens and T5 conditioning with the text cache,
// sampler math and seeded noise, decoder windows, tensor files, WAV, receipt and staged output.
//
// The text-to-music render: a render request becomes a 44.1 kHz 16-bit stereo WAV file
// and a receipt, through T5 conditioning, eight DiT sampler steps and windowed decoding
// on the CPU. `run_native_request` is the whole road; the pieces below are its checks
// and its audio handling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/render_request.h"
#include "core/window.h"
#include "engine/catalogue/model.h"
#include "engine/inference/runtime.h"
#include "engine/render/render_receipt.h"
#include "engine/render/render_state.h"
#include "engine/render/text_replay.h"

namespace tamberlin {

// The text-to-music render of one request with the given bundle folder; prints its own
// phase lines and receipt line. What it may hand on to the next render stays in `state`.
Result<void> run_native_request(const Catalogue& catalogue, const std::filesystem::path& bundle, Request request,
                                RenderState& state);

inline constexpr std::string_view kNativeRequestSchema = "tamberlin.native-request/1";
inline constexpr size_t kMaxPromptBytes = 32768;
inline constexpr uint64_t kSamplesPerLatentFrame = 4096;
inline constexpr uint32_t kRenderSampleRate = 44100;
inline constexpr uint64_t kConditioningFileValues = 196608;

// The request checks made before anything is printed or touched: "Unsupported native
// request/pipeline identity", then "Unsupported duration or prompt size".
Result<void> check_render_request(const Catalogue& catalogue, const Request& request);

// Latent frames of a render: 216 for 20 seconds, 1292 for 120.
uint64_t latent_length_for(uint32_t seconds);

// The profiling prefix of one session: the request's prefix with the extension of its
// last component set to the session name.
std::filesystem::path session_profile_prefix(const std::filesystem::path& prefix, std::string_view session);

// Copies a decoder window's own frames of its [1, W × 4096, 2] output into the
// interleaved PCM buffer. Fails with "Decoder PCM shape mismatch: [..]" or "Decoder PCM
// exceeds signed16 range" (cause "number too large/small to fit in target type").
Result<void> stitch_decoder_window(const TensorView<int32_t>& output, const Window& window, std::span<int16_t> pcm);

// Peak, loudness and clipping of the final samples; fails with "Generated waveform is
// silent or non-finite" for a silent result. `file`, `seconds` and `sha256` stay empty.
Result<RenderAudio> measure_render_audio(std::span<const int16_t> samples);

// The replay fixture of a render, checked against its request.
Result<TextReplay> load_text_replay(const std::filesystem::path& folder, std::string_view prompt, uint64_t seed,
                                    uint32_t seconds, uint64_t latent_length);

}  // namespace tamberlin
