/*
 * Encodes a selected part of a recording into a latent guide. It opens the recording, with Media
 * Foundation for files with an .mp3 extension and the portable decoder otherwise, measures the
 * part in 44.1 kHz frames, and takes one latent per 4096 frames. It splits the even-rounded latent
 * count into chunks with context on both sides and builds one CPU encoder session. For each chunk
 * it reads a stereo window, makes it planar, runs the encoder, and copies out the chunk's own
 * latents. The result is quantized and stored as a guide in the result folder, with progress
 * reported and cancellation checked between stages.
 */
#include "engine/guided/guide_encoder.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "core/utf8.h"
#include "dsp/resample.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/guided/guide.h"
#include "engine/guided/guide_store.h"
#include "engine/inference/runtime.h"
#include "engine/track/mf_audio_source.h"
#include "engine/track/source_audio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kModelRate = 44100;
constexpr uint64_t kFramesPerLatent = 4096;
constexpr uint64_t kChannels = 256;
constexpr double kLargestPart = 2147483647.0;
constexpr std::string_view kUnreadable = "Couldn\u2019t read this audio file.";

// The opened recording: the portable decoder, or Media Foundation for MP3 files.
using Recording = std::variant<SourceAudio, MfAudioSource>;

bool is_mp3(const fs::path& path) {
  std::optional<std::string> extension = path_extension(path);
  if (!extension || extension->size() != 3) return false;
  std::string lower = *extension;
  // Lowercasing lets "MP3" and "Mp3" match; an extension of any other length is not MP3.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
  return lower == "mp3";
}

Result<Recording> open_recording(const fs::path& path, const CancelFlag& cancel) {
  // Every open failure gives the same AudioDecode error and message, whatever the decoder
  // reported.
  auto unreadable = [] { return fail(track_error_as_error({TrackErrorCode::AudioDecode, std::string(kUnreadable)})); };
  if (is_mp3(path)) {
    auto source = open_mf_source(path, cancel);
    if (!source) return unreadable();
    return Recording(std::in_place_type<MfAudioSource>, std::move(*source));
  }
  auto source = open_source_audio(path, cancel);
  if (!source) return unreadable();
  return Recording(std::in_place_type<SourceAudio>, std::move(*source));
}

uint64_t recording_channels(const Recording& r) {
  return std::visit([](const auto& s) { return uint64_t(s.channel_count()); }, r);
}
uint64_t recording_frames(const Recording& r) {
  return std::visit([](const auto& s) { return uint64_t(s.frame_count()); }, r);
}
uint32_t recording_rate(const Recording& r) {
  return std::visit([](const auto& s) { return uint32_t(s.sample_rate()); }, r);
}

// A rounded non-negative count: NaN and negative values 0, values beyond the range the
// largest count.
uint64_t saturating_count(double value) {
  // 18446744073709551616.0 is 2^64, the first double beyond uint64_t; anything at or above it
  // saturates.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

// W × 4096 frames of the part at 44.1 kHz, interleaved stereo, starting s × 4096 frames in.
Result<std::vector<float>> read_window(Recording& recording, double offset, const EncoderChunk& chunk,
                                       const CancelFlag& cancel) {
  const uint32_t rate = recording_rate(recording);
  // Start is the offset in seconds plus s × 4096 frames at 44.1 kHz, expressed in the source rate:
  // offset 0, s = 2 and 48 kHz give 8192 / 44100 × 48000 ≈ 8916.
  const uint64_t start = saturating_count(
      std::nearbyint((offset + double(chunk.s * kFramesPerLatent) / double(kModelRate)) * double(rate)));
  // Interleaved stereo, so two values per frame.
  const uint64_t wanted = chunk.W * kFramesPerLatent * 2;
  std::vector<float> samples;
  // A window starting at or past the end of the recording stays empty and becomes pure silence
  // below.
  if (start < recording_frames(recording)) {
    // Source frames needed for W × 4096 output frames, rounded up: W = 4 at 48 kHz gives
    // 786,432,000 / 44,100, which rounds up to 17,833.
    const uint64_t count = (chunk.W * kFramesPerLatent * rate + kModelRate - 1) / kModelRate;
    if (auto* portable = std::get_if<SourceAudio>(&recording)) {
      // The portable reader is asked for stereo at 44.1 kHz directly; the Media Foundation path
      // decodes at the source rate and is resampled separately.
      auto clip = read_source_clip(*portable, start, count, kModelRate, ChannelPolicy::Stereo, true, cancel);
      if (!clip) return fail(clip.error());
      samples = std::move(clip->samples);
    } else {
      auto decoded = decode_stereo_part_mf(std::get<MfAudioSource>(recording), start, count, cancel);
      if (!decoded) return fail(decoded.error());
      auto resampled = resample_interleaved(*decoded, 2, rate, kModelRate, cancel, kProductSincParams);
      if (!resampled) return fail(dsp_error_as_error(resampled.error()));
      samples = std::move(*resampled);
    }
  }
  samples.resize(wanted, 0.0f);  // cut a longer result, extend a shorter one with silence
  if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
  return samples;
}

// Steps 3 and the derived sizes: the part's length in 44.1 kHz frames.
Result<uint64_t> part_frames(const Recording& recording, double offset, std::optional<double> seconds) {
  // More than two channels are refused before any length is derived.
  if (recording_channels(recording) > 2) return fail("Choose a mono or stereo recording");
  // The time left after the offset; an offset past the end makes this negative, and the check
  // below refuses it.
  const double remaining = double(recording_frames(recording)) / double(recording_rate(recording)) - offset;
  const double part = seconds ? std::fmin(*seconds, remaining) : remaining;
  // Rejects NaN, zero or negative lengths, and parts longer than 2,147,483,647 frames: a 60-second
  // part is 2,646,000 frames.
  if (!std::isfinite(part) || !(part > 0) || part * double(kModelRate) > kLargestPart)
    return fail("Selected part is outside the recording");
  const uint64_t frames = saturating_count(std::nearbyint(part * double(kModelRate)));
  if (frames == 0) return fail("Selected part is empty");
  return frames;
}

std::string source_name_of(const fs::path& source) {
  const std::string name = source.filename().string();
  // An empty or non-UTF-8 file name is replaced by "Track".
  return !name.empty() && is_valid_utf8(name) ? name : "Track";
}

}  // namespace

// Lp rounds L up to even. Each chunk owns [a, b) of Lp and is encoded over [s, t), which adds up
// to kEncoderContextLatents on each side, clipped to 0 and Lp. e stops the owned range at the real
// L, and W = t − s is the window length. When Lp is at most kEncoderChunkLatents the plan is one
// chunk: a = 0, b = t = Lp, e = L, s = 0.
std::vector<EncoderChunk> encoder_chunk_plan(uint64_t L) {
  const uint64_t Lp = L + L % 2;
  std::vector<EncoderChunk> plan;
  for (uint64_t a = 0; a < Lp; a += kEncoderChunkLatents) {
    EncoderChunk c;
    c.a = a;
    c.b = std::min(a + kEncoderChunkLatents, Lp);
    c.e = std::min(a + kEncoderChunkLatents, L);
    // Written as a − min(a, context) so that s is at least 0 without unsigned wrap-around.
    c.s = a - std::min(a, kEncoderContextLatents);
    c.t = std::min(c.b + kEncoderContextLatents, Lp);
    c.W = c.t - c.s;
    plan.push_back(c);
  }
  return plan;
}

Result<std::vector<float>> run_guide_encoder(const InferenceSession& session, std::vector<float> planar, uint64_t W) {
  // Only the first output is requested; a session with no outputs fails with the shape message.
  auto names = session_output_names(session);
  if (!names) return fail(names.error());
  if (names->empty()) return fail("Encoder output shape/nonfinite mismatch");
  std::vector<NamedTensor> inputs;
  auto audio = named_input_tensor("audio", {1, 2, int64_t(W * kFramesPerLatent)}, std::move(planar));
  if (!audio) return fail(audio.error());
  inputs.push_back(std::move(*audio));
  auto outputs = run_session(session, inputs, {names->front()});
  if (!outputs) return fail(outputs.error());
  auto latents = read_float_tensor(outputs->front().get());
  if (!latents) return fail(latents.error());
  const std::vector<int64_t> expected{1, int64_t(kChannels), int64_t(W)};
  // The output must be exactly [1, 256, W] and finite, or the whole encoding fails.
  if (latents->shape != expected ||
      !std::all_of(latents->data.begin(), latents->data.end(), [](float v) { return std::isfinite(v); }))
    return fail("Encoder output shape/nonfinite mismatch");
  return std::move(latents->data);
}

// Turns interleaved L R pairs into a left block followed by a right block: [l0, r0, l1, r1]
// becomes [l0, l1, r0, r1]; an odd last value is dropped.
std::vector<float> collect_encoder_input(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / 2;
  std::vector<float> planar(frames * 2);
  for (size_t f = 0; f < frames; ++f) {
    planar[f] = interleaved[2 * f];
    planar[frames + f] = interleaved[2 * f + 1];
  }
  return planar;
}

Result<GuideArtifact> encode_guide_from_track(const Catalogue& catalogue, const GuideEncodingRequest& request,
                                              const AssetVerifier& verifier, ResultFolder& folder,
                                              const CancelFlag& cancel, const TrackProgressWriter& progress) {
  // 1. and 2.
  progress(track_progress(TrackStage::Reading, 0, 0));
  if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
  std::optional<Recording> recording;
  {
    auto opened = open_recording(request.source, cancel);
    if (!opened) return fail(opened.error());
    recording.emplace(std::move(*opened));
  }
  // 3.
  auto frames = part_frames(*recording, request.offset, request.seconds);
  if (!frames) return fail(frames.error());
  // Rounds up: 2,646,000 frames give L = 646, since 646 × 4096 = 2,646,016.
  const uint64_t L = (*frames + kFramesPerLatent - 1) / kFramesPerLatent;
  const std::vector<EncoderChunk> plan = encoder_chunk_plan(L);
  const uint64_t Lp = L + L % 2;
  // 4. and 5.
  auto pack = audio_tool_pack_files(catalogue, encoder_tool(ModelKind::SmallMusic));
  if (!pack) return fail(pack.error());
  const std::string identity = audio_tool_identity(*pack);
  // Channel-major, 256 × L; every latent in [0, L) is written by exactly one chunk, since the
  // chunks' [a, e) ranges tile it.
  std::vector<float> latents(kChannels * L, 0.0f);
  {
    // 6. and 7.
    progress(track_progress(TrackStage::LoadingModel, 0, 0));
    if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
    auto session = build_cpu_session(request.encoder_model.string(), std::nullopt, std::nullopt, OrtControlOptions{});
    if (!session) return fail(session.error());
    // ONNX Runtime opened the model by name: it must still be the verified, held file.
    if (auto same = confirm_held_model(verifier, request.encoder_model); !same) return fail(same.error());
    // 8. and 9.
    for (size_t i = 0; i < plan.size(); ++i) {
      const EncoderChunk& c = plan[i];
      if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
      // Progress is counted in latents of Lp, by the start of the chunk about to run.
      progress(track_progress(TrackStage::Encoding, c.a, Lp));
      if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
      auto window = read_window(*recording, request.offset, c, cancel);
      if (!window) return fail(window.error());
      std::vector<float> planar = collect_encoder_input(*window);
      // The interleaved copy is released before inference, so only the planar window is held
      // during the run.
      window->clear();
      window->shrink_to_fit();
      // The encoder-input trace is written only when one chunk covers the whole part, so the trace
      // is the complete input.
      const bool whole_part = i == 0 && c.s == 0 && c.t == Lp;
      if (auto r = write_guided_trace(folder, "encoder-input.f32", planar, request.trace && whole_part); !r)
        return fail(r.error());
      auto out = run_guide_encoder(*session, std::move(planar), c.W);
      if (!out) return fail(out.error());
      for (uint64_t ch = 0; ch < kChannels; ++ch)
        std::copy_n(out->begin() + ch * c.W + (c.a - c.s), c.e - c.a, latents.begin() + ch * L + c.a);
    }
    // 10. The session goes first, then the recording.
  }
  // The session scope has already closed, so the recording is released after the encoder.
  recording.reset();
  // 11. and 12.
  if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
  if (auto r = write_guided_trace(folder, "encoder-latent.f32", latents, request.trace); !r) return fail(r.error());
  auto guide = check_quantized_guide(identity, *frames, latents);
  if (!guide) return fail(guide.error());
  // The F32 latents are released before storing, once the quantized guide holds its own copy.
  latents = {};
  // 13. to 16.
  progress(track_progress(TrackStage::Saving, 0, 0));
  if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
  const fs::path path = folder.path() / kJobGuideFileName;
  auto artifact = store_guide(*guide, path, source_name_of(request.source), request.offset, request.strength, cancel);
  if (!artifact) return fail(artifact.error());
  // Recorded in the folder only after store_guide succeeds.
  folder.record_created_file(path);
  // 17.
  progress(track_progress(TrackStage::Encoding, Lp, Lp));
  return artifact;
}

}  // namespace tamberlin
