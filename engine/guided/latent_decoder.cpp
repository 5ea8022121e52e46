/*
 * Decodes a latent into interleaved stereo 16-bit PCM, either in planned windows or as one window
 * spanning 0 to L. run_latent_decoder builds one decoder session, confirms its model is the held
 * file, then decodes the windows in order. For each window, decode_window copies that window's
 * latent frames, runs the session with zero decoder noise and checks the int32 output shape.
 * stitch_guided_window then copies the window's kept audio range into the shared PCM buffer,
 * clamped to F frames, and rejects any value outside the int16 range. The cancel flag is checked
 * before and after each window.
 */
#include "engine/guided/latent_decoder.h"

#include "engine/guided/result_folder.h"
#include "engine/inference/runtime.h"
#include "engine/render/math.h"

namespace tamberlin {
namespace {

constexpr uint64_t kFramesPerLatent = 4096;

Result<void> decode_window(const InferenceSession& session, const std::string& output_name,
                           std::span<const float> latents, uint64_t L, uint64_t F, const Window& window,
                           std::span<int16_t> pcm) {
  const std::vector<int64_t> shape{1, int64_t(kLatentChannels), int64_t(window.size)};
  auto frames = copy_latent_window_frames(latents, L, window.start, window.size);
  if (!frames) return fail(frames.error());
  std::vector<NamedTensor> inputs;
  auto latent = named_input_tensor("latent", shape, std::move(*frames));
  if (!latent) return fail(latent.error());
  inputs.push_back(std::move(*latent));
  // The decoder takes its noise as an input; this road always decodes without noise.
  auto noise = named_input_tensor("decoder_noise", shape, std::vector<float>(kLatentChannels * window.size, 0.0f));
  if (!noise) return fail(noise.error());
  inputs.push_back(std::move(*noise));
  auto outputs = run_session(session, inputs, {output_name});
  if (!outputs) return fail(outputs.error());
  auto decoded = read_int32_tensor(outputs->front().get());
  if (!decoded) return fail(decoded.error());
  // 4096 audio frames per latent frame and two channels, for example a window of size 64 must give
  // {1, 262144, 2}.
  const std::vector<int64_t> expected{1, int64_t(window.size * kFramesPerLatent), 2};
  if (decoded->shape != expected) return fail("Decoder output shape mismatch");
  return stitch_guided_window(decoded->data, window, F, pcm);
}

}  // namespace

Result<void> stitch_guided_window(std::span<const int32_t> output, const Window& window, uint64_t F,
                                  std::span<int16_t> pcm) {
  // The window's kept range is converted to audio frames, and hi is clamped to F, so the padded
  // tail of the last window is dropped; for example dst 0 to 108 with F = 441000 gives hi =
  // 441000.
  const uint64_t lo = window.dst_lo * kFramesPerLatent;
  const uint64_t hi = std::min(window.dst_hi * kFramesPerLatent, F);
  // A window whose kept range is empty after clamping writes nothing.
  if (lo >= hi) return {};
  // Offsets and counts are in int32 values, two per stereo frame.
  const uint64_t src = window.src_lo * kFramesPerLatent * 2;
  const uint64_t count = (hi - lo) * 2;
  // Both the source slice and the destination slice must lie inside their buffers.
  if (src + count > output.size() || lo * 2 + count > pcm.size()) return fail("Decoder output shape mismatch");
  for (uint64_t i = 0; i < count; ++i) {
    const int32_t v = output[src + i];
    // Out-of-range samples fail rather than being clipped.
    if (v > 32767) return fail(Error("number too large to fit in target type").context("Decoder PCM range"));
    if (v < -32768) return fail(Error("number too small to fit in target type").context("Decoder PCM range"));
    pcm[lo * 2 + i] = static_cast<int16_t>(v);
  }
  return {};
}

Result<DecodedAudio> run_latent_decoder(const std::filesystem::path& music_files, std::span<const float> latents,
                                        uint64_t L, uint64_t F, bool windowed, const AssetVerifier& verifier,
                                        const CancelFlag& cancel, const TrackProgressWriter& progress) {
  if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
  DecodedAudio out;
  out.windows = windowed ? plan_decoder_windows(L) : std::vector<Window>{Window{0, L, 0, L, 0, L}};
  // Interleaved stereo, two values per frame, zeroed before any window writes its part.
  out.pcm.assign(F * 2, 0);
  const std::filesystem::path model = music_files / "decoder.onnx";
  // The session is built with the first window's size as its dimension.
  auto session =
      build_cpu_session(model.string(), int64_t(out.windows.front().size), std::nullopt, OrtControlOptions{});
  if (!session) return fail(session.error());
  // ONNX Runtime opened the model by name: it must still be the verified, held file.
  if (auto same = confirm_held_model(verifier, model); !same) return fail(same.error());
  auto names = session_output_names(*session);
  if (!names) return fail(names.error());
  if (names->empty()) return fail("Decoder output shape mismatch");
  const uint64_t n = out.windows.size();
  for (uint64_t w = 0; w < n; ++w) {
    // Progress reports w windows of n done, then n of n after the loop.
    progress(track_progress(TrackStage::Decoding, w, n));
    if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
    if (auto r = decode_window(*session, names->front(), latents, L, F, out.windows[w], out.pcm); !r)
      return fail(r.error());
    if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
  }
  progress(track_progress(TrackStage::Decoding, n, n));
  return out;
}

}  // namespace tamberlin
