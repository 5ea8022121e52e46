/*
 * Turns a stored guide, a prompt, a seed and a strength into "result.wav" and a receipt, running
 * every model on the CPU. render_guided_music builds one GuidedRun that borrows its inputs, then
 * runs four stages in fixed order: start_latent, text_conditioning, sample and decode_and_save.
 * Each stage fills the fields the next one reads: frames, L and x first, then conditioning, then x
 * again after sampling. Most stages check the cancel flag and report progress. When a control
 * reference folder is set, recorded noise replaces seeded noise and intermediate values are
 * written as F32 traces; the receipt gathers schedule, windows, timings and control settings for
 * guided_render_receipt_json.
 */
#include "engine/guided/guided_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "engine/guided/guide.h"
#include "engine/guided/guide_store.h"
#include "engine/guided/latent_decoder.h"
#include "engine/render/mac_fixture.h"
#include "engine/render/t5_conditioning.h"
#include "engine/render/tensor_file.h"
#include "engine/render/wav_writer.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each latent frame covers this many audio frames; the latent length L is derived from it.
constexpr uint64_t kFramesPerLatent = 4096;
constexpr uint32_t kRate = 44100;
// The sampler loop reads t[0] through t[kSteps], so the schedule is indexed one past the last
// step.
constexpr uint64_t kSteps = 8;
// Counted in int16 values, not stereo frames, so a full block is 16384 bytes.
constexpr size_t kWavBlockSamples = 8192;

// Whole seconds and the leftover nanoseconds are converted separately and then added, for example
// 2 s and 500000000 ns give 2.5.
double seconds_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return double(whole.count()) + double(nanos.count()) / 1e9;
}

// Batch-of-one tensor shape, for example channels C and 10 frames give {1, C, 10}.
std::vector<int64_t> latent_shape(uint64_t channels, uint64_t frames) { return {1, int64_t(channels), int64_t(frames)}; }

// Everything one render holds while it runs.
struct GuidedRun {
  // Every reference is borrowed from render_guided_music's arguments, so a GuidedRun must not
  // outlive that call.
  const Catalogue& catalogue;
  const GuidedRenderOperation& operation;
  const fs::path& music_files;
  const AssetVerifier& verifier;  // holds the music files' models
  ResultFolder& folder;
  const CancelFlag& cancel;
  const TrackProgressWriter& progress;
  const GuidedRenderControls& controls;
  GuidedRenderReceipt receipt;
  // Audio frames per channel to render, set by start_latent and later stored as the receipt's
  // sample_count.
  uint64_t frames = 0;  // F
  // Latent length in frames, always even, set from frames by guided_latent_length.
  uint64_t L = 0;
  // Loaded on the first noise_values call and reused by every later call.
  std::optional<json::Value> reference;  // the parsed receipt of a control reference folder
  // Channel-major latent of kLatentChannels × L values: the blended start, then the state after
  // each step, cleared once decoded.
  std::vector<float> x;
  T5Conditioning conditioning;

  // Tracing and noise replay are both switched by the presence of a reference folder.
  bool traced() const { return controls.reference_dir.has_value(); }
  // The enabled flag is forwarded so each call site picks its own condition, for example the final
  // latent is also traced for decoder comparison.
  Result<void> trace(std::string_view name, std::span<const float> values, bool enabled) {
    return write_guided_trace(folder, name, values, enabled);
  }
};

// Steps 7 and 13/14: the recorded noise of a control reference folder, else seeded normals.
Result<std::vector<float>> noise_values(GuidedRun& run, std::string_view recorded, NoiseGenerator& generator) {
  // One value per latent entry, the same size as run.x.
  const uint64_t count = kLatentChannels * run.L;
  // The generator advances with each draw, so repeated calls on the same generator give different
  // noise.
  if (!run.controls.reference_dir) return fill_standard_normals(generator, count);
  if (!run.reference) {
    auto text = platform::read_whole_file(*run.controls.reference_dir / std::string(kMacFixtureReceipt));
    if (!text) return fail(text.error());
    auto parsed = json::parse(*text);
    if (!parsed) return fail(parsed.error());
    run.reference = std::move(*parsed);
  }
  // In replay the generator is not touched; the named artifact must supply exactly count values.
  return read_mac_artifact(*run.controls.reference_dir, *run.reference, recorded, count);
}

// Steps 2 to 9: the guide part, the initial noise, the schedule and the blended start.
Result<void> start_latent(GuidedRun& run, const GuideArtifact& artifact) {
  // The guide file is checked against its artifact before any of it is used.
  auto guide = validate_stored_guide(run.catalogue, artifact, run.cancel);
  if (!guide) return fail(guide.error());
  // For example 10 seconds and a 1,000,000-sample guide give 441000 frames, and L becomes 108.
  run.frames = guided_frame_count(run.operation.seconds, guide->sample_count);
  // Rejects zero frames and anything above the 120-second cap before L is derived from frames.
  if (run.frames < 1 || run.frames > kGuidedMaxFrames) return fail("Selected guide part is empty or too long");
  run.L = guided_latent_length(run.frames);
  if (guide->latent_count == 0) return fail("Guide offset outside recording");
  // Takes at most L latent frames from offset 0; a shorter guide is stretched by
  // pad_guide_latents.
  auto segment = guide_segment(*guide, 0, 0, std::min(guide->latent_count, run.L));
  if (!segment) return fail(segment.error());
  // Only segment is used from here on, so the guide's whole latent buffer is released.
  guide->latents = {};
  const std::vector<float> padded = pad_guide_latents(*segment, run.L);
  if (auto r = run.trace("guide-native.f32", padded, run.traced()); !r) return r;

  // The initial noise uses the request's seed; sample draws its step noise from seed + 1, so the
  // two streams differ.
  NoiseGenerator initial = new_noise_generator(run.operation.seed);
  auto noise = noise_values(run, "initial-noise.f32", initial);
  if (!noise) return fail(noise.error());
  const float strength = static_cast<float>(run.operation.strength);
  auto schedule = sampler_schedule(strength);
  if (!schedule) return fail(schedule.error());
  // sample reads the schedule back from the receipt, so it must be stored before sampling starts.
  run.receipt.schedule = *schedule;
  if (auto r = run.trace("initial-noise.f32", *noise, run.traced()); !r) return r;
  if (auto r = run.trace("schedule.f32", *schedule, run.traced()); !r) return r;
  // The strength sets how much of the padded guide and how much noise make up the starting latent.
  auto x = blend_guide_noise(padded, *noise, strength);
  if (!x) return fail(x.error());
  run.x = std::move(*x);
  return run.trace("guided-initial-latent.f32", run.x, run.traced());
}

// The T5 run of the guided road: a CPU session built for the one run and released.
Result<T5EncoderOutput> run_guided_t5(const fs::path& music_files, const AssetVerifier& verifier,
                                      std::span<const int64_t> ids, std::span<const int64_t> mask) {
  const fs::path model = music_files / "t5.onnx";
  // The session lives only for this call and is released when the function returns.
  auto session = build_cpu_session(model.string(), std::nullopt, std::nullopt, OrtControlOptions{});
  if (!session) return fail(session.error());
  // ONNX Runtime opened the model by name: it must still be the verified, held file.
  if (auto same = confirm_held_model(verifier, model); !same) return fail(same.error());
  auto names = session_output_names(*session);
  if (!names) return fail(names.error());
  // With no outputs there is nothing to read as hidden states.
  if (names->empty()) return fail("Text conditioning mismatch");
  std::vector<NamedTensor> inputs;
  // Both inputs have shape {1, n} and are copied into owned vectors for the tensors.
  for (auto [name, values] : {std::pair{"input_ids", ids}, std::pair{"attention_mask", mask}}) {
    auto tensor = named_int64_input_tensor(name, {1, int64_t(values.size())},
                                           std::vector<int64_t>(values.begin(), values.end()));
    if (!tensor) return fail(tensor.error());
    inputs.push_back(std::move(*tensor));
  }
  // Only the first output is requested and read as the hidden states.
  auto outputs = run_session(*session, inputs, {names->front()});
  if (!outputs) return fail(outputs.error());
  auto hidden = read_float_tensor(outputs->front().get());
  if (!hidden) return fail(hidden.error());
  return T5EncoderOutput{std::move(hidden->shape), std::move(hidden->data)};
}

// Steps 10 and 11.
Result<void> text_conditioning(GuidedRun& run) {
  run.progress(track_progress(TrackStage::LoadingModel, 0, 0));
  if (auto r = check_job_cancelled(run.cancel); !r) return r;
  std::optional<TextCache> cache;
  // The cache is used only when the controls ask for it and text_conditioning_dir yields a folder;
  // otherwise it stays empty.
  if (run.controls.text_cache) {
    if (auto folder = text_conditioning_dir()) cache = std::move(*folder);
  }
  // The key combines the prompt with the small-music pipeline's descriptor and identity and the
  // guided profile and runtime, so a change to any of them selects a different cache entry.
  auto key = conditioning_cache_key(run.operation.prompt, pipeline_descriptor(run.catalogue, ModelKind::SmallMusic),
                                    pipeline_identity(run.catalogue, ModelKind::SmallMusic),
                                    guided_conditioning_profile(), guided_conditioning_runtime());
  if (!key) return fail(key.error());
  const fs::path& music = run.music_files;
  const AssetVerifier& verifier = run.verifier;
  // The lambda captures references to locals, so it is valid only while text_conditioning runs.
  T5EncoderRun encoder = [&music, &verifier](std::span<const int64_t> ids, std::span<const int64_t> mask) {
    return run_guided_t5(music, verifier, ids, mask);
  };
  auto conditioning = encode_prompt_cached(cache, *key, run.cancel, music, run.operation.prompt, encoder);
  if (!conditioning) return fail(conditioning.error());
  run.conditioning = std::move(*conditioning);
  // The cache receipt is recorded whether or not a cache folder was used.
  run.receipt.text_cache = run.conditioning.receipt;
  if (auto r = run.trace("t5-hidden.f32", run.conditioning.hidden, run.traced()); !r) return r;
  if (auto r = run.trace("t5-mask.f32", run.conditioning.mask, run.traced()); !r) return r;
  return check_job_cancelled(run.cancel);
}

// Steps 12 to 15: the DiT session exists only for the eight steps.
Result<void> sample(GuidedRun& run) {
  const Clock::time_point load_start = Clock::now();
  // A DiT named by the controls replaces "dit.onnx" of the music files.
  const fs::path dit_path = run.controls.dit_model ? *run.controls.dit_model : run.music_files / "dit.onnx";
  // L is passed to the session builder, so the session is built for this render's latent length.
  auto dit = build_cpu_session(dit_path.string(), int64_t(run.L), std::nullopt, run.controls.ort_options);
  if (!dit) return fail(dit.error());
  // The music files' DiT was verified and is held; a DiT the track controls name was not.
  if (!run.controls.dit_model) {
    if (auto same = confirm_held_model(run.verifier, dit_path); !same) return fail(same.error());
  }
  // The load time also includes the held-model check.
  run.receipt.dit_load_seconds = seconds_since(load_start);
  const Clock::time_point sampling_start = Clock::now();
  NoiseGenerator step_noise = new_noise_generator(run.operation.seed + 1);
  const Schedule& t = run.receipt.schedule;
  // For example 441000 frames give 10.0 seconds.
  const float seconds_total = float(run.frames) / float(kRate);
  for (uint64_t i = 0; i < kSteps; ++i) {
    // Cancellation is checked both before and after the progress report, so a cancel noticed
    // during reporting stops the step before the DiT runs.
    if (auto r = check_job_cancelled(run.cancel); !r) return r;
    run.progress(track_progress(TrackStage::Sampling, i, kSteps));
    if (auto r = check_job_cancelled(run.cancel); !r) return r;
    auto velocity = run_dit_velocity(*dit, run.x, t[i], run.conditioning.hidden, run.conditioning.mask,
                                     seconds_total);
    if (!velocity) return fail(velocity.error());
    const std::string index = std::to_string(i);
    if (auto r = run.trace("velocity-" + index + ".f32", *velocity, run.traced()); !r) return r;
    std::vector<float> noise;
    // Noise is drawn only for steps 0 to 6, named step-noise-0 to step-noise-6; the last step gets
    // an empty vector and the final flag.
    if (i + 1 < kSteps) {
      auto drawn = noise_values(run, "step-noise-" + index + ".f32", step_noise);
      if (!drawn) return fail(drawn.error());
      noise = std::move(*drawn);
    }
    // Moves x from t[i] to t[i + 1] using the velocity and, except on the last step, fresh noise.
    if (auto r = pingpong_step(run.x, *velocity, noise, t[i], t[i + 1], i + 1 == kSteps); !r) return r;
    if (auto r = run.trace("state-" + std::to_string(i + 1) + ".f32", run.x, run.traced()); !r) return r;
  }
  run.receipt.sampling_seconds = seconds_since(sampling_start);
  run.progress(track_progress(TrackStage::Sampling, kSteps, kSteps));
  if (auto r = check_job_cancelled(run.cancel); !r) return r;
  // The final latent is traced for decoder comparison even when no reference folder is set.
  return run.trace("final-latent.f32", run.x, run.traced() || run.controls.compare_decoder);
}

// Step 20: the WAV header, then the samples in blocks with a cancellation check before each.
Result<void> write_result_wav(GuidedRun& run, std::span<const int16_t> pcm) {
  auto file = create_result_file(run.folder, "result.wav");
  if (!file) return fail(file.error());
  // The header gets the sample count, two channels and the 44.1 kHz rate before any samples are
  // written.
  const std::string header = wav_pcm16_header(pcm.size(), 2, kRate);
  if (auto r = file->write_all(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size())); !r)
    return r;
  std::vector<uint8_t> block;
  for (size_t at = 0; at < pcm.size(); at += kWavBlockSamples) {
    if (auto r = check_job_cancelled(run.cancel); !r) return r;
    // The last block can be shorter, for example 20000 values are written as 8192, 8192 and 3616.
    const size_t n = std::min(kWavBlockSamples, pcm.size() - at);
    block.resize(n * 2);
    for (size_t k = 0; k < n; ++k) {
      // Casting to uint16 keeps the two's-complement bits, and the bytes are written low byte
      // first on any host, for example -2 becomes FE FF.
      const uint16_t v = static_cast<uint16_t>(pcm[at + k]);
      block[2 * k] = uint8_t(v & 0xFF);
      block[2 * k + 1] = uint8_t(v >> 8);
    }
    if (auto r = file->write_all(block); !r) return r;
  }
  // The file is synced before it is closed.
  if (auto r = file->sync(); !r) return r;
  return file->close();
}

// Steps 16 to 23: decoding, "result.wav" and the peak.
Result<void> decode_and_save(GuidedRun& run) {
  run.progress(track_progress(TrackStage::Decoding, 0, 1));
  if (auto r = check_job_cancelled(run.cancel); !r) return r;
  // The comparison decode runs first, over the whole latent at once, and is only traced.
  if (run.controls.compare_decoder) {
    // Capped at 30 s of frames because the whole latent is decoded in one run.
    if (run.frames > kDecoderComparisonFrames) return fail("Whole decoder comparison is limited to30s");
    auto whole = run_latent_decoder(run.music_files, run.x, run.L, run.frames, false, run.verifier, run.cancel,
                                    run.progress);
    if (!whole) return fail(whole.error());
    if (auto r = run.trace("pcm-whole.f32", pcm16_to_f32(whole->pcm), true); !r) return r;
  }
  // The windowed decode is the one saved as the result.
  auto decoded = run_latent_decoder(run.music_files, run.x, run.L, run.frames, true, run.verifier, run.cancel,
                                    run.progress);
  if (!decoded) return fail(decoded.error());
  // The latent is not needed after decoding and is released before the WAV is written.
  run.x = {};
  if (run.controls.compare_decoder) {
    if (auto r = run.trace("pcm-windowed.f32", pcm16_to_f32(decoded->pcm), true); !r) return r;
  }
  run.receipt.decoder_windows = std::move(decoded->windows);
  if (auto r = check_job_cancelled(run.cancel); !r) return r;
  run.progress(track_progress(TrackStage::Saving, 0, 0));
  if (auto r = write_result_wav(run, decoded->pcm); !r) return r;
  if (run.traced()) {
    if (auto r = run.trace("pcm.f32", result_pcm_to_f32(decoded->pcm), true); !r) return r;
  }
  uint32_t peak = 0;
  // The absolute value is taken in int32 so that -32768 gives 32768, and the peak then becomes
  // 1.0.
  for (int16_t s : decoded->pcm) peak = std::max(peak, uint32_t(std::abs(int32_t(s))));
  run.receipt.sample_peak = double(peak) / 32768.0;
  run.progress(track_progress(TrackStage::Decoding, 1, 1));
  return {};
}

// Packs three flags into "mask" with weights 1, 2 and 4, for example prepacking disabled and arena
// off give 5.
json::Value ort_control_json(const GuidedRenderReceipt& r) {
  const OrtControlOptions& o = r.ort_options;
  json::Value v = json::Value::object();
  v.push_member("options", write_ort_control_options(o));
  v.push_member("mask", json::Value::unsigned_integer(uint64_t(o.disable_prepacking) +
                                                      2 * uint64_t(o.device_initializers) +
                                                      4 * uint64_t(o.cpu_arena_off)));
  // Only the DiT session gets these options; the T5 and decoder sessions are built with default
  // OrtControlOptions.
  v.push_member("scope", json::Value::string("DiT only"));
  v.push_member("dit_load_seconds", json::Value::f64(r.dit_load_seconds));
  v.push_member("sampling_seconds", json::Value::f64(r.sampling_seconds));
  return v;
}

}  // namespace

uint64_t guided_frame_count(double seconds, uint64_t guide_sample_count) {
  // Rounds with the current rounding mode, for example 1.00001 s gives 44100.441, which becomes
  // 44100.
  const double wanted = std::nearbyint(seconds * double(kRate));
  uint64_t frames = 0;
  // NaN, zero and negative lengths give 0 frames, which start_latent rejects.
  if (std::isnan(wanted) || wanted <= 0) {
    frames = 0;
  } else if (wanted >= 18446744073709551616.0) {
    frames = UINT64_MAX;
  } else {
    frames = static_cast<uint64_t>(wanted);
  }
  return std::min(guide_sample_count, frames);
}

uint64_t guided_latent_length(uint64_t frames) {
  // Ceiling division then rounding up to even, for example 4096 frames give 1 and then 2, and 8193
  // give 3 and then 4.
  const uint64_t L = frames / kFramesPerLatent + (frames % kFramesPerLatent != 0);
  return L + (L % 2);
}

std::vector<float> pad_guide_latents(std::span<const float> segment, uint64_t L) {
  // Values beyond a whole multiple of kLatentChannels are ignored.
  const uint64_t m = segment.size() / kLatentChannels;
  std::vector<float> out(kLatentChannels * L, 0.0f);
  // An empty segment gives an all-zero latent.
  if (m == 0) return out;
  for (uint64_t c = 0; c < kLatentChannels; ++c)
    for (uint64_t j = 0; j < L; ++j) out[c * L + j] = segment[c * m + std::min(j, m - 1)];
  return out;
}

std::vector<float> pcm16_to_f32(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  // 0x1p-15f is 1/32768, so -32768 maps to -1.0 and 32767 to just below 1.0.
  for (size_t i = 0; i < samples.size(); ++i) out[i] = float(samples[i]) * 0x1p-15f;
  return out;
}

std::vector<float> result_pcm_to_f32(std::span<const int16_t> samples) { return pcm16_to_f32(samples); }

Result<std::vector<float>> run_dit_velocity(const InferenceSession& dit, std::span<const float> x, float t,
                                            std::span<const float> t5_hidden, std::span<const float> t5_mask,
                                            float seconds_total) {
  // The latent must split into whole channel rows, and its length must be from 1 to
  // kGuidedMaxDitLength frames.
  if (x.size() % kLatentChannels != 0) return fail("Unadmitted DiT length");
  const uint64_t n = x.size() / kLatentChannels;
  if (n < 1 || n > kGuidedMaxDitLength) return fail("Unadmitted DiT length");
  std::vector<NamedTensor> inputs;
  // Each input's data is copied into a vector owned by the tensor.
  auto add = [&inputs](const char* name, std::vector<int64_t> shape, std::span<const float> data) -> Result<void> {
    auto tensor = named_input_tensor(name, std::move(shape), std::vector<float>(data.begin(), data.end()));
    if (!tensor) return fail(tensor.error());
    inputs.push_back(std::move(*tensor));
    return {};
  };
  // The local condition input has one more row than the latent and is all zeros.
  const std::vector<float> no_local_condition((kLatentChannels + 1) * n, 0.0f);
  const int64_t tokens = int64_t(kPromptTokens);
  if (auto r = add("x", latent_shape(kLatentChannels, n), x); !r) return fail(r.error());
  // Scalars are passed as tensors of shape {1}.
  if (auto r = add("t", {1}, std::span(&t, 1)); !r) return fail(r.error());
  if (auto r = add("t5_hidden", {1, tokens, int64_t(kT5Width)}, t5_hidden); !r) return fail(r.error());
  if (auto r = add("t5_mask", {1, tokens}, t5_mask); !r) return fail(r.error());
  if (auto r = add("seconds_total", {1}, std::span(&seconds_total, 1)); !r) return fail(r.error());
  if (auto r = add("local_add_cond", latent_shape(kLatentChannels + 1, n), no_local_condition); !r)
    return fail(r.error());
  auto names = session_output_names(dit);
  if (!names) return fail(names.error());
  if (names->empty()) return fail("DiT output shape/nonfinite mismatch");
  auto outputs = run_session(dit, inputs, {names->front()});
  if (!outputs) return fail(outputs.error());
  // An output that cannot be read as F32 values is no velocity either.
  auto velocity = read_float_tensor(outputs->front().get());
  // A failed read, a wrong shape and any NaN or infinite value all give the same error.
  if (!velocity || velocity->shape != latent_shape(kLatentChannels, n) ||
      !std::all_of(velocity->data.begin(), velocity->data.end(), [](float v) { return std::isfinite(v); }))
    return fail("DiT output shape/nonfinite mismatch");
  return std::move(velocity->data);
}

json::Value guided_render_receipt_json(const GuidedRenderReceipt& r) {
  using json::Value;
  Value v = Value::object();
  v.push_member("model_identity", Value::string(r.model_identity));
  v.push_member("seed", Value::unsigned_integer(r.seed));
  v.push_member("prompt", Value::string(r.prompt));
  v.push_member("strength", Value::f64(r.strength));
  // The length in seconds is derived from sample_count at 44.1 kHz rather than stored.
  v.push_member("seconds_total", Value::f64(double(r.sample_count) / 44100.0));
  // Always 0, matching the offset start_latent takes the guide segment from.
  v.push_member("guide_latent_offset", Value::unsigned_integer(0));
  v.push_member("sample_count", Value::unsigned_integer(r.sample_count));
  v.push_member("channels", Value::integer(2));
  v.push_member("rate", Value::integer(kRate));
  v.push_member("sample_peak", Value::f64(r.sample_peak));
  v.push_member("control_reference", Value::boolean(r.control_reference));
  Value schedule = Value::array();
  for (float t : r.schedule) schedule.push(Value::f32(t));
  v.push_member("schedule", std::move(schedule));
  v.push_member("decoder_windows", windows_to_json(r.decoder_windows));
  // Always true because the result is always decoded in windows.
  v.push_member("decoder_windowed", Value::boolean(true));
  v.push_member("decoder_control", Value::boolean(r.decoder_control));
  v.push_member("external_dit_control", Value::boolean(r.external_dit_control));
  v.push_member("text_cache_requested", Value::boolean(r.text_cache_requested));
  v.push_member("text_cache", write_t5_cache_receipt(r.text_cache));
  v.push_member("ort_control", ort_control_json(r));
  return v;
}

Result<GuidedRenderReceipt> render_guided_music(const Catalogue& catalogue, const GuideArtifact& guide,
                                                const TrackRequest& request, const fs::path& music_files,
                                                const AssetVerifier& verifier, ResultFolder& folder,
                                                const CancelFlag& cancel,
                                                const TrackProgressWriter& progress,
                                                const GuidedRenderControls& controls) {
  // Any other kind of operation in the request is rejected before any work.
  const auto* operation = std::get_if<GuidedRenderOperation>(&request.operation);
  if (operation == nullptr) return fail("Not a render request");
  if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
  // The receipt, frames, L, reference, x and conditioning start empty or zero and are filled by
  // the stages.
  GuidedRun run{catalogue, *operation, music_files, verifier, folder, cancel, progress, controls, {}, 0, 0, {}, {}, {}};
  if (auto r = start_latent(run, guide); !r) return fail(r.error());
  // The stages run in this order and stop at the first error; each one reads what the previous one
  // left in run.
  for (auto stage : {text_conditioning, sample, decode_and_save})
    if (auto r = stage(run); !r) return fail(r.error());
  auto identity = guided_pipeline_identity(catalogue);
  if (!identity) return fail(identity.error());
  GuidedRenderReceipt& receipt = run.receipt;
  // The identity includes the frame count, for example 441000 frames end in "_441000f_v1".
  receipt.model_identity = "sa3_sm_music_" + *identity + "_" + std::to_string(run.frames) + "f_v1";
  receipt.seed = operation->seed;
  receipt.prompt = operation->prompt;
  receipt.strength = operation->strength;
  receipt.sample_count = run.frames;
  receipt.control_reference = controls.reference_dir.has_value();
  receipt.decoder_control = controls.compare_decoder;
  receipt.external_dit_control = controls.dit_model.has_value();
  receipt.text_cache_requested = controls.text_cache;
  receipt.ort_options = controls.ort_options;
  return std::move(run.receipt);
}

}  // namespace tamberlin
