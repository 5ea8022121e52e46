#include "engine/render/render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_group.h>

#include "engine/catalogue/bundle_files.h"
#include "engine/catalogue/music_files.h"
#include "engine/inference/display_adapter.h"
#include "engine/inference/retained_session.h"
#include "engine/inference/runtime_records.h"
#include "engine/render/render_state.h"
#include "engine/render/staged_output.h"
#include "engine/render/t5_conditioning.h"
#include "engine/render/tensor_file.h"
#include "engine/render/text_cache.h"
#include "engine/render/wav_writer.h"
#include "platform/file_io.h"
#include "platform/process_times.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNotInstalled = "Music files are not installed. Prepare the selected sound model in Settings.";
constexpr const char* kNoAdapter = "No DirectML hardware adapter";
constexpr const char* kEnvironmentName = "tamberlin-native-hybrid";
constexpr uint64_t kSamplerSteps = 8;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<int64_t> latent_shape(uint64_t channels, uint64_t frames) {
  return {1, int64_t(channels), int64_t(frames)};
}

// Everything one render holds while it runs; nothing here outlives the call.
struct RenderRun {
  RenderRun(const Catalogue& c, const fs::path& b, Request r, RenderState& s)
      : catalogue(c), bundle(b), request(std::move(r)), state(s) {}
  const Catalogue& catalogue;
  const fs::path& bundle;
  Request request;
  RenderState& state;
  Clock::time_point start = Clock::now();
  NativeRenderReceipt receipt;
  fs::path models;
  uint64_t latent_length = 0;
  bool retain = false;
  std::optional<int32_t> dml_device;
  PromptTokens tokens;
  std::vector<float> mask_f32;
  std::vector<float> hidden;
  std::optional<TextReplay> replay;
  // The WAV file under its staging name. When that file could be made as decoding began,
  // the samples are written as the windows make them final; otherwise, or after any
  // failure of that early writing, the whole file is written at save_wav.
  std::optional<StagedOutput> wav;
  std::optional<WavPcm16Stream> wav_stream;
};

// A session taken from the store or built, with the name of its first output.
struct StageSession {
  RetainedSessionLoad load;
  std::string output_name;
};

Result<StageSession> load_stage_session(RenderRun& run, const char* file, std::optional<int32_t> device,
                                        std::optional<int64_t> free_dimension_l, std::string_view name) {
  const fs::path model = run.models / file;
  auto load = load_retained_session(run.state.retained_sessions, run.state.dml_arena_off, run.receipt.pipeline_id,
                                    model.string(), device, free_dimension_l,
                                    session_profile_prefix(run.request.profile_prefix, name).string());
  if (!load) return fail(load.error());
  // ONNX Runtime opened the model and its data file by name: the names must still lead to
  // the files that were verified and are held, so the bytes that run are the checked ones.
  if (!load->reused) {
    if (auto same = confirm_held_model(run.state.verified_assets, model); !same) return fail(same.error());
  }
  auto names = session_output_names(load->entry.session);
  if (!names) return fail(names.error());
  if (names->empty()) return fail("Model has no outputs");
  return StageSession{std::move(*load), names->front()};
}

Result<OrtValuePtr> run_first_output(const StageSession& stage, const std::vector<NamedTensor>& inputs) {
  auto outputs = run_session(stage.load.entry.session, inputs, {stage.output_name});
  if (!outputs) return fail(outputs.error());
  return std::move(outputs->front());
}

// Records the session's evidence and hands it back to the store, which keeps it only when
// `keep` holds (otherwise it is released here).
Result<void> finish_stage_session(RenderRun& run, StageSession stage, const char* name, bool directml_expected,
                                  bool keep) {
  auto evidence = session_profile_evidence(stage.load.entry, directml_expected);
  if (!evidence) return fail(evidence.error());
  run.receipt.profiles.push_member(name, profile_evidence_json(*evidence));
  keep_retained_session(run.state.retained_sessions, stage.load.key, std::move(stage.load.entry), keep);
  return {};
}

void drop_sessions_unless_retained(RenderRun& run) {
  if (!run.retain) clear_retained_sessions(run.state.retained_sessions);
}

Result<fs::path> choose_models_folder(const Catalogue& catalogue, const Request& request) {
  if (request.model_directory) return *request.model_directory;
  if (const char* env = std::getenv("TAMBERLIN_MODEL_DIR")) return fs::path(env);
  auto root = music_files_root();
  if (!root) return fail(root.error());
  auto pack = find_installed_music_model(catalogue, *root, request.model);
  if (!pack) return fail(kNotInstalled);
  return *pack;
}

// Steps 3 to 5: the models folder and the verification of every pinned file.
Result<void> verify_assets(RenderRun& run) {
  emit_phase("verify_native_assets");
  auto cpu_before = platform::process_cpu_seconds();
  if (!cpu_before) return fail(cpu_before.error());
  const Clock::time_point verification_start = Clock::now();
  auto models = choose_models_folder(run.catalogue, run.request);
  if (!models) return fail(models.error());
  run.models = std::move(*models);
  AssetVerifier& verifier = run.state.verified_assets;
  const uint64_t hashed_before = verifier.hashed_bytes(), hits_before = verifier.cache_hits();
  auto contract = verify_bundle_manifest(run.catalogue, run.bundle, run.models, run.request.model, verifier);
  if (!contract) return fail(contract.error());
  run.receipt.contract = std::move(*contract);
  run.receipt.verification_hashed_bytes = verifier.hashed_bytes() - hashed_before;
  run.receipt.verification_cache_hits = verifier.cache_hits() - hits_before;
  if (run.receipt.verification_hashed_bytes != 0) {
    clear_retained_sessions(run.state.retained_sessions);
    run.state.retained_tokenizer.reset();
  }
  run.receipt.timings.asset_verification_s = seconds_since(verification_start);
  auto cpu_after = platform::process_cpu_seconds();
  if (!cpu_after) return fail(cpu_after.error());
  run.receipt.verification_process_cpu_seconds = *cpu_after - *cpu_before;
  return {};
}

// The adapter of the render. Without any hardware adapter (always so on machines without
// a display device) a CPU reference render still runs, under a record that says so.
Result<DisplayAdapter> render_adapter(bool reference_cpu) {
  auto chosen = select_directml_adapter();
  if (chosen || !reference_cpu || chosen.error().message() != kNoAdapter) return chosen;
  DisplayAdapter none;
  none.name = "none: no DirectML hardware adapter, CPU reference render";
  return none;
}

Result<void> bind_runtime_once(RenderRun& run) {
  if (run.state.runtime_bound) return {};
  const fs::path library = run.bundle / kOrtLibraryFile;
  // Loaded through the verified, held file where the verifier holds it.
  auto held = run.state.verified_assets.held_file_path(library);
  auto settings = bind_onnx_runtime((held ? *held : library).string());
  if (!settings) return fail(settings.error());
  settings->name = kEnvironmentName;
  (void)commit_ort_environment(std::move(*settings));
  run.state.runtime_bound = true;
  return {};
}

Result<void> write_tokens_trace(const RenderRun& run) {
  if (!run.request.trace_dir) return {};
  std::error_code ec;
  fs::create_directories(*run.request.trace_dir, ec);
  if (ec) return fail(ec.message());
  StagedOutput file(*run.request.trace_dir / "tokens.json");
  json::Value tokens = tokens_trace_json(run.request.prompt, run.tokens, run.receipt.schedule);
  if (auto r = file.clear(); !r) return r;
  if (auto r = file.write(json::to_pretty(tokens)); !r) return r;
  return file.commit();
}

// Steps 6 to 11: adapter, runtime identity, device, binding, tokens.
Result<void> prepare_tokens_and_device(RenderRun& run) {
  emit_phase("prepare_tokens_and_device");
  auto adapter = render_adapter(run.request.reference_cpu);
  if (!adapter) return fail(adapter.error());
  run.receipt.adapter = display_adapter_json(*adapter);
  json::Value identity = json::Value::object();
  identity.push_member("adapter", run.receipt.adapter);
  identity.push_member("reference_cpu", json::Value::boolean(run.request.reference_cpu));
  if (!run.state.runtime_identity || !(*run.state.runtime_identity == identity)) {
    clear_retained_sessions(run.state.retained_sessions);
    run.state.runtime_identity = std::move(identity);
  }
  if (!run.request.reference_cpu) run.dml_device = static_cast<int32_t>(static_cast<uint32_t>(adapter->index));
  if (auto r = bind_runtime_once(run); !r) return r;
  run.retain = !run.request.reference_cpu && run.request.model == ModelKind::Medium;
  run.latent_length = latent_length_for(run.request.seconds);
  auto tokens = tokenize_prompt(run.models, run.request.prompt, run.state.retained_tokenizer);
  if (!tokens) return fail(tokens.error());
  run.tokens = *tokens;
  run.mask_f32 = mask_to_f32(run.tokens.mask);
  if (auto r = write_tokens_trace(run); !r) return r;
  const double so_far = seconds_since(run.start);
  run.receipt.timings.prepare_tokens_and_device_s = so_far - run.receipt.timings.asset_verification_s;
  return {};
}

Result<T5EncoderOutput> run_t5_encoder(RenderRun& run, std::span<const int64_t> ids, std::span<const int64_t> mask) {
  auto stage = load_stage_session(run, "t5.onnx", std::nullopt, std::nullopt, "t5");
  if (!stage) return fail(stage.error());
  run.receipt.retained_sessions.push_member("t5", json::Value::boolean(stage->load.reused));
  const std::vector<int64_t> shape{1, int64_t(kPromptTokens)};
  std::vector<NamedTensor> inputs;
  for (auto [name, values] : {std::pair{"input_ids", ids}, std::pair{"attention_mask", mask}}) {
    auto tensor = named_int64_input_tensor(name, shape, std::vector<int64_t>(values.begin(), values.end()));
    if (!tensor) return fail(tensor.error());
    inputs.push_back(std::move(*tensor));
  }
  auto output = run_first_output(*stage, inputs);
  if (!output) return fail(output.error());
  auto hidden = read_float_tensor(output->get());
  if (!hidden) return fail(hidden.error());
  // The text encoder's session is never kept, whatever the retain decision.
  if (auto r = finish_stage_session(run, std::move(*stage), "t5", false, false); !r) return fail(r.error());
  return T5EncoderOutput{std::move(hidden->shape), std::move(hidden->data)};
}

// Steps 12 to 17: the T5 conditioning, from the encoder (or its cache) or from a file.
Result<void> text_conditioning(RenderRun& run) {
  drop_sessions_unless_retained(run);
  emit_phase("text_encoder");
  const Clock::time_point text_start = Clock::now();
  std::optional<TextCache> cache;
  if (run.state.text_cache && run.request.model == ModelKind::SmallMusic) {
    if (auto folder = text_conditioning_dir()) cache = std::move(*folder);
  }
  auto key = conditioning_cache_key(run.request.prompt, pipeline_descriptor(run.catalogue, run.request.model),
                                    run.receipt.pipeline_id, render_conditioning_profile(),
                                    render_conditioning_runtime());
  if (!key) return fail(key.error());
  if (run.request.conditioning_file) {
    auto hidden = read_f32_tensor_file(*run.request.conditioning_file, kConditioningFileValues);
    if (!hidden) return fail(hidden.error());
    run.hidden = std::move(*hidden);
  } else {
    T5EncoderRun encoder = [&run](std::span<const int64_t> ids, std::span<const int64_t> mask) {
      return run_t5_encoder(run, ids, mask);
    };
    TextCacheReadBuffers& buffers = run.state.buffers.text_cache;
    auto conditioning =
        encode_product_prompt(cache, *key, new_cancel_flag(), run.tokens, run.mask_f32, encoder, &buffers);
    if (!conditioning) return fail(conditioning.error());
    const bool same_mask = conditioning->mask.size() == run.mask_f32.size() &&
                           std::equal(conditioning->mask.begin(), conditioning->mask.end(), run.mask_f32.begin());
    buffers.values.mask = std::move(conditioning->mask);
    if (!same_mask) return fail("Cached conditioning mask mismatch");
    run.hidden = std::move(conditioning->hidden);
    run.receipt.text_cache = std::move(conditioning->receipt);
  }
  run.receipt.timings.text_load_and_encode_s = seconds_since(text_start);
  if (auto r = write_f32_file(run.request.trace_dir, "t5-hidden.f32", run.hidden); !r) return r;
  return write_f32_file(run.request.trace_dir, "t5-mask.f32", run.mask_f32);
}

// Work handed to the work pool while this thread goes on (a model run); waited for before
// its result is used and, at the latest, when it goes out of scope.
class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { group_.wait(); }
  template <class Work>
  void run(Work&& work) {
    group_.run(std::forward<Work>(work));
  }
  void wait() { group_.wait(); }

 private:
  tbb::task_group group_;
};

// The step noise of one generator, drawn ahead on the work pool in step order (the same
// values in the same order as drawn step by step); a step waits only for its own noise.
class StepNoiseAhead {
 public:
  void start(NoiseGenerator& generator, std::vector<std::vector<float>>& noise, size_t values) {
    noise.resize(kSamplerSteps - 1);
    for (std::vector<float>& step : noise) step.resize(values);
    work_.run([&generator, &noise, this] {
      for (size_t i = 0; i < noise.size(); ++i) {
        fill_standard_normals_parallel(generator, noise[i]);
        drawn_.store(i + 1, std::memory_order_release);
        drawn_.notify_all();
      }
    });
  }
  void wait_for(size_t step) {
    for (size_t drawn = drawn_.load(std::memory_order_acquire); drawn <= step;
         drawn = drawn_.load(std::memory_order_acquire))
      drawn_.wait(drawn, std::memory_order_acquire);
  }

 private:
  std::atomic<size_t> drawn_{0};
  BackgroundWork work_;  // the last member: waited for before the counter goes
};

// The DiT inputs by position, in the order of the model's contract.
enum DitInput : size_t { kDitX, kDitT, kDitHidden, kDitMask, kDitSeconds, kDitLocalAddCond };

// The DiT inputs that stay the same in every step, after the two slots for "x" and "t". The
// hidden states and the zeros move into their tensors and come back after the steps.
Result<std::vector<NamedTensor>> dit_inputs(RenderRun& run) {
  const uint64_t L = run.latent_length;
  RenderBuffers& buffers = run.state.buffers;
  std::vector<NamedTensor> inputs(2);
  auto add = [&inputs](const char* name, std::vector<int64_t> shape, std::vector<float> data) -> Result<void> {
    auto tensor = named_input_tensor(name, std::move(shape), std::move(data));
    if (!tensor) return fail(tensor.error());
    inputs.push_back(std::move(*tensor));
    return {};
  };
  buffers.local_add_cond.assign((kLatentChannels + 1) * L, 0.0f);
  if (auto r = add("t5_hidden", {1, int64_t(kPromptTokens), int64_t(kT5Width)}, std::move(run.hidden)); !r)
    return fail(r.error());
  if (auto r = add("t5_mask", {1, int64_t(kPromptTokens)}, run.mask_f32); !r) return fail(r.error());
  if (auto r = add("seconds_total", {1}, {float(run.request.seconds)}); !r) return fail(r.error());
  if (auto r = add("local_add_cond", latent_shape(kLatentChannels + 1, L), std::move(buffers.local_add_cond)); !r)
    return fail(r.error());
  return inputs;
}

// Step i's noise: none for the last step, the fixture's with a replay, else what
// generator B drew ahead.
Result<std::span<const float>> step_noise(RenderRun& run, StepNoiseAhead& ahead, uint64_t step,
                                          std::vector<float>& replayed) {
  if (step + 1 == kSamplerSteps) return std::span<const float>();
  if (!run.replay) {
    ahead.wait_for(step);
    return std::span<const float>(run.state.buffers.step_noise[step]);
  }
  auto noise = load_replay_tensor(*run.replay, "step-noise-" + std::to_string(step) + ".f32");
  if (!noise) return fail(noise.error());
  replayed = std::move(*noise);
  return std::span<const float>(replayed);
}

Result<void> sampler_step(RenderRun& run, const StageSession& dit, std::vector<NamedTensor>& inputs,
                          StepNoiseAhead& ahead, uint64_t i) {
  const Schedule& t = run.receipt.schedule;
  RenderBuffers& buffers = run.state.buffers;
  emit_phase("sampling_" + std::to_string(i + 1) + "/8");
  buffers.dit_x.assign(buffers.latent.begin(), buffers.latent.end());  // the run's own copy
  auto x = named_input_tensor("x", latent_shape(kLatentChannels, run.latent_length), std::move(buffers.dit_x));
  if (!x) return fail(x.error());
  auto t_input = named_input_tensor("t", {1}, {t[i]});
  if (!t_input) return fail(t_input.error());
  inputs[kDitX] = std::move(*x);
  inputs[kDitT] = std::move(*t_input);
  auto output = run_first_output(dit, inputs);
  buffers.dit_x = take_back_input(inputs[kDitX]);
  if (!output) return fail(output.error());
  auto velocity = float_tensor_view(output->get());
  if (!velocity) return fail(velocity.error());
  const std::string index = std::to_string(i);
  if (auto r = write_f32_file(run.request.trace_dir, "velocity-" + index + ".f32", velocity->data); !r) return r;
  std::vector<float> replayed;
  auto noise = step_noise(run, ahead, i, replayed);
  if (!noise) return fail(noise.error());
  if (auto r = write_f32_file(run.request.trace_dir, "step-noise-" + index + ".f32", *noise); !r) return r;
  return pingpong_step(buffers.latent, velocity->data, *noise, t[i], t[i + 1], i + 1 == kSamplerSteps);
}

// Steps 18 to 26: the DiT session, the replay, the initial noise and the eight steps.
Result<void> sample_latent(RenderRun& run) {
  drop_sessions_unless_retained(run);
  emit_phase("load_dit");
  const Clock::time_point dit_start = Clock::now();
  const Request& request = run.request;
  RenderBuffers& buffers = run.state.buffers;
  // Without a replay folder the noise comes from generators A (the initial noise) and B
  // (the step noise): both start drawing while the DiT session is built, each in its own
  // order, and the sampler waits for each tensor only when it needs it.
  NoiseGenerator initial = new_noise_generator(request.seed);
  NoiseGenerator steps = new_noise_generator(request.seed + 1);
  const size_t values = kLatentChannels * run.latent_length;
  StepNoiseAhead ahead;
  BackgroundWork drawing;
  if (!run.state.replay_dir) {
    buffers.latent.resize(values);
    drawing.run([&initial, &buffers] { fill_standard_normals_parallel(initial, buffers.latent); });
    ahead.start(steps, buffers.step_noise, values);
  }
  auto dit = load_stage_session(run, "dit.onnx", run.dml_device, int64_t(run.latent_length), "dit");
  if (!dit) return fail(dit.error());
  run.receipt.retained_sessions.push_member("dit", json::Value::boolean(dit->load.reused));
  run.receipt.timings.dit_load_s = seconds_since(dit_start);
  if (run.state.replay_dir) {
    auto replay = load_text_replay(*run.state.replay_dir, request.prompt, request.seed, request.seconds,
                                   run.latent_length);
    if (!replay) return fail(replay.error());
    run.replay = std::move(*replay);
    run.receipt.noise_replay = run.replay->meta;
  }
  if (run.state.decoder_mac_latent && !run.replay) return fail("Decoder control requires Mac replay");
  if (run.state.legacy_decoder_noise && !run.state.decoder_mac_latent)
    return fail("Legacy noise is diagnostic decoder control only");

  drawing.wait();
  if (run.replay) {
    auto noise = load_replay_tensor(*run.replay, "initial-noise.f32");
    if (!noise) return fail(noise.error());
    buffers.latent = std::move(*noise);
  }
  if (auto r = write_f32_file(request.trace_dir, "initial-noise.f32", buffers.latent); !r) return r;
  auto inputs = dit_inputs(run);
  if (!inputs) return fail(inputs.error());

  const Clock::time_point sampling_start = Clock::now();
  for (uint64_t i = 0; i < kSamplerSteps; ++i)
    if (auto r = sampler_step(run, *dit, *inputs, ahead, i); !r) return r;
  run.receipt.timings.sampling_s = seconds_since(sampling_start);
  buffers.text_cache.values.hidden = take_back_input((*inputs)[kDitHidden]);
  buffers.local_add_cond = take_back_input((*inputs)[kDitLocalAddCond]);
  if (auto r = finish_stage_session(run, std::move(*dit), "dit", !request.reference_cpu, run.retain); !r) return r;

  if (run.state.decoder_mac_latent) {
    auto latent = load_replay_tensor(*run.replay, "final-latent.f32");
    if (!latent) return fail(latent.error());
    buffers.latent = std::move(*latent);
  }
  return write_f32_file(request.trace_dir, "final-latents.f32", buffers.latent);
}

// One window's input from `source` (the final latent or the decoder noise), in `buffer`'s
// memory.
Result<NamedTensor> window_input(const char* name, std::span<const float> source, uint64_t L, const Window& window,
                                 std::vector<float>& buffer) {
  if (auto r = copy_latent_window_frames_into(source, L, window.start, window.size, buffer); !r)
    return fail(r.error());
  return named_input_tensor(name, latent_shape(kLatentChannels, window.size), std::move(buffer));
}

Result<void> decode_window(RenderRun& run, const StageSession& decoder, const Window& window) {
  RenderBuffers& buffers = run.state.buffers;
  const uint64_t L = run.latent_length;
  std::vector<NamedTensor> inputs;
  auto latent = window_input("latent", buffers.latent, L, window, buffers.window_latent);
  if (!latent) return fail(latent.error());
  inputs.push_back(std::move(*latent));
  const bool with_noise = run.request.model == ModelKind::SmallMusic;
  if (with_noise) {
    auto noise = window_input("decoder_noise", buffers.decoder_noise, L, window, buffers.window_noise);
    if (!noise) return fail(noise.error());
    inputs.push_back(std::move(*noise));
  }
  auto output = run_first_output(decoder, inputs);
  buffers.window_latent = take_back_input(inputs[0]);
  if (with_noise) buffers.window_noise = take_back_input(inputs[1]);
  if (!output) return fail(output.error());
  auto pcm = int32_tensor_view(output->get());
  if (!pcm) return fail(pcm.error());
  return stitch_decoder_window(*pcm, window, buffers.pcm);
}

uint64_t wav_sample_count(const Request& request) { return uint64_t(request.seconds) * kRenderSampleRate * 2; }

void drop_early_wav(RenderRun& run) {
  run.wav_stream.reset();
  run.wav.reset();  // removes the staging file
}

// Opens the WAV file before the windows are decoded, when it can be; a failure here is
// not the render's: the file is then written at save_wav, where its errors surface.
void start_early_wav(RenderRun& run) {
  run.wav.emplace(run.request.output);
  if (run.wav->clear()) {
    auto stream = WavPcm16Stream::create(run.wav->staging(), wav_sample_count(run.request), 2, kRenderSampleRate);
    if (stream) {
      run.wav_stream.emplace(std::move(*stream));
      return;
    }
  }
  drop_early_wav(run);
}

// After a window: the samples up to its last owned frame are final (the windows own
// consecutive frame ranges in plan order) and go to the file.
void write_final_samples(RenderRun& run, const Window& window) {
  if (!run.wav_stream) return;
  const uint64_t from = run.wav_stream->samples_written();
  const uint64_t to = std::min(window.dst_hi * kSamplesPerLatentFrame * 2, wav_sample_count(run.request));
  if (window.dst_lo * kSamplesPerLatentFrame * 2 > from || to <= from) return;
  std::span<const int16_t> pcm(run.state.buffers.pcm);
  if (!run.wav_stream->append(pcm.subspan(from, to - from), true)) drop_early_wav(run);
}

// Steps 26 to 30: the decoder session and the windows, stitched into the PCM buffer.
Result<void> decode_latent(RenderRun& run) {
  drop_sessions_unless_retained(run);
  emit_phase("decode_cpu");
  const uint64_t L = run.latent_length;
  RenderBuffers& buffers = run.state.buffers;
  run.receipt.decoder_windows = plan_decoder_windows(L);
  const std::vector<Window>& windows = run.receipt.decoder_windows;
  const Clock::time_point load_start = Clock::now();
  auto decoder = load_stage_session(run, "decoder.onnx", std::nullopt, int64_t(windows.front().size), "decoder");
  if (!decoder) return fail(decoder.error());
  run.receipt.retained_sessions.push_member("decoder", json::Value::boolean(decoder->load.reused));
  run.receipt.timings.decoder_load_s = seconds_since(load_start);

  if (run.state.legacy_decoder_noise) {
    NoiseGenerator generator = new_noise_generator(run.request.seed + 2);
    buffers.decoder_noise.resize(kLatentChannels * L);
    fill_standard_normals_parallel(generator, buffers.decoder_noise);
  } else {
    buffers.decoder_noise.assign(kLatentChannels * L, 0.0f);
  }
  if (auto r = write_f32_file(run.request.trace_dir, "decoder-noise.f32", buffers.decoder_noise); !r) return r;
  buffers.pcm.assign(L * kSamplesPerLatentFrame * 2, 0);
  const Clock::time_point decode_start = Clock::now();
  start_early_wav(run);
  for (size_t k = 0; k < windows.size(); ++k) {
    emit_phase("decode_cpu_" + std::to_string(k + 1) + "/" + std::to_string(windows.size()));
    if (auto r = decode_window(run, *decoder, windows[k]); !r) return r;
    write_final_samples(run, windows[k]);
  }
  run.receipt.timings.decode_cpu_s = seconds_since(decode_start);
  return finish_stage_session(run, std::move(*decoder), "decoder", false, run.retain);
}

double sum_of_stage_timings(const RenderTimings& t) {
  return t.asset_verification_s + t.prepare_tokens_and_device_s + t.text_load_and_encode_s + t.dit_load_s +
         t.sampling_s + t.decoder_load_s + t.decode_cpu_s;
}

// Steps 31 to 34: statistics, the WAV file and the receipt. Both files are written under
// staging names and moved into place only when both are complete.
Result<void> save_outputs(RenderRun& run) {
  const Request& request = run.request;
  const uint64_t frames = uint64_t(request.seconds) * kRenderSampleRate;
  std::span<const int16_t> samples(run.state.buffers.pcm.data(), frames * 2);
  auto audio = measure_render_audio(samples);
  if (!audio) return fail(audio.error());
  emit_phase("save_wav");
  // The written file is hashed while it is flushed to the disk.
  Result<std::string> digest = fail("WAV digest");
  auto hash_written = [&digest, &run]() -> Result<void> {
    digest = sha256_file_hex(run.wav->staging());
    if (!digest) return fail(digest.error());
    return {};
  };
  if (run.wav_stream) {
    const uint64_t written = run.wav_stream->samples_written();
    if (auto r = run.wav_stream->append(samples.subspan(written), false); !r) return r;
    if (auto r = run.wav_stream->finish(hash_written); !r) return r;
  } else {
    run.wav.emplace(request.output);
    if (auto r = run.wav->clear(); !r) return r;
    if (auto r = write_wav_pcm16(run.wav->staging(), samples, 2, kRenderSampleRate, hash_written); !r) return r;
  }
  StagedOutput& wav = *run.wav;
  run.receipt.wall_seconds = seconds_since(run.start);
  run.receipt.timings.profiles_pcm_wav_and_other_s =
      run.receipt.wall_seconds - sum_of_stage_timings(run.receipt.timings);
  audio->file = request.output.string();
  audio->seconds = request.seconds;
  audio->sha256 = std::move(*digest);
  run.receipt.audio = std::move(*audio);

  json::Value receipt = native_render_receipt_json(run.receipt);
  StagedOutput receipt_file(request.receipt);
  if (auto r = receipt_file.clear(); !r) return r;
  if (auto r = receipt_file.write(json::to_pretty(receipt)); !r) return r;
  if (auto r = wav.commit(); !r) return r;
  if (auto r = receipt_file.commit(); !r) {
    (void)platform::remove_file(request.output);  // no WAV without its receipt
    return r;
  }
  platform::write_stdout_line(json::to_compact(receipt));
  return {};
}

void start_receipt(RenderRun& run) {
  NativeRenderReceipt& r = run.receipt;
  r.pipeline_id = pipeline_identity(run.catalogue, run.request.model);
  r.model = run.request.model;
  r.dml_arena_off_control = run.state.dml_arena_off;
  r.decoder_mac_latent_control = run.state.decoder_mac_latent;
  r.decoder_legacy_noise_control = run.state.legacy_decoder_noise;
  r.prompt = run.request.prompt;
  r.seed = run.request.seed;
  r.seconds = run.request.seconds;
  r.reference_cpu = run.request.reference_cpu;
  r.schedule = product_schedule();
  r.latent_length = latent_length_for(run.request.seconds);
}

}  // namespace

Result<void> check_render_request(const Catalogue& catalogue, const Request& request) {
  if (request.schema != kNativeRequestSchema || request.pipeline_id != pipeline_identity(catalogue, request.model))
    return fail("Unsupported native request/pipeline identity");
  if ((request.seconds != 20 && request.seconds != 120) || request.prompt.size() > kMaxPromptBytes)
    return fail("Unsupported duration or prompt size");
  return {};
}

uint64_t latent_length_for(uint32_t seconds) {
  const uint64_t frames = uint64_t(seconds) * kRenderSampleRate;
  return (frames + kSamplesPerLatentFrame - 1) / kSamplesPerLatentFrame;
}

fs::path session_profile_prefix(const fs::path& prefix, std::string_view session) {
  fs::path out = prefix;
  out.replace_extension(fs::path(std::string(session)));
  return out;
}

Result<void> stitch_decoder_window(const TensorView<int32_t>& output, const Window& window, std::span<int16_t> pcm) {
  const std::vector<int64_t> expected{1, int64_t(window.size * kSamplesPerLatentFrame), 2};
  if (output.shape != expected) {
    std::string shown = "[";
    for (size_t i = 0; i < output.shape.size(); ++i) shown += (i ? ", " : "") + std::to_string(output.shape[i]);
    return fail("Decoder PCM shape mismatch: " + shown + "]");
  }
  const uint64_t frames = std::min(window.src_hi - window.src_lo, window.dst_hi - window.dst_lo);
  const uint64_t count = frames * kSamplesPerLatentFrame * 2;
  const uint64_t src = window.src_lo * kSamplesPerLatentFrame * 2;
  const uint64_t dst = window.dst_lo * kSamplesPerLatentFrame * 2;
  if (src + count > output.data.size() || dst + count > pcm.size())
    return fail("Decoder window outside the PCM buffer");
  for (uint64_t i = 0; i < count; ++i) {
    const int32_t v = output.data[src + i];
    if (v > 32767)
      return fail(Error("number too large to fit in target type").context("Decoder PCM exceeds signed16 range"));
    if (v < -32768)
      return fail(Error("number too small to fit in target type").context("Decoder PCM exceeds signed16 range"));
    pcm[dst + i] = static_cast<int16_t>(v);
  }
  return {};
}

Result<RenderAudio> measure_render_audio(std::span<const int16_t> samples) {
  // Integer statistics, exact in any order, so they are gathered in chunks on the work pool.
  struct Stats {
    int32_t peak = 0;
    uint64_t squares = 0;  // the sum of s², exact (each at most 2^30)
    uint64_t clipped = 0;
  };
  const Stats stats = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, samples.size(), 65536), Stats{},
      [samples](const tbb::blocked_range<size_t>& r, Stats acc) {
        for (size_t i = r.begin(); i < r.end(); ++i) {
          const int32_t magnitude = std::abs(int32_t(samples[i]));
          acc.peak = std::max(acc.peak, magnitude);
          acc.squares += uint64_t(magnitude) * uint64_t(magnitude);
          acc.clipped += magnitude >= 32767;  // 32767, -32767 and -32768
        }
        return acc;
      },
      [](Stats a, const Stats& b) {
        return Stats{std::max(a.peak, b.peak), a.squares + b.squares, a.clipped + b.clipped};
      });
  const int32_t peak = stats.peak;
  const uint64_t squares = stats.squares, clipped = stats.clipped;
  // The mean square is the sum of (s / 32768)² in double precision, in sample order. Each
  // term is s² × 2^-30 exactly; while the integer total stays below 2^53 every partial sum
  // is exact too, so that ordered sum equals the total scaled by 2^-30. Otherwise it is
  // summed in order.
  double sum = 0;
  if (samples.size() <= (uint64_t(1) << 33) && squares < (uint64_t(1) << 53)) {
    sum = double(squares) * 0x1p-30;
  } else {
    for (int16_t s : samples) {
      const double x = double(s) / 32768.0;
      sum += x * x;
    }
  }
  const double mean_square = samples.empty() ? std::nan("") : sum / double(samples.size());
  if (peak == 0 || !std::isfinite(mean_square)) return fail("Generated waveform is silent or non-finite");
  RenderAudio audio;
  audio.frames = samples.size() / 2;
  audio.sample_peak = double(peak) / 32768.0;
  audio.rms_dbfs = 20.0 * std::log10(std::sqrt(mean_square));
  audio.clipped_samples = clipped;
  return audio;
}

Result<TextReplay> load_text_replay(const fs::path& folder, std::string_view prompt, uint64_t seed,
                                    uint32_t seconds, uint64_t latent_length) {
  return check_text_replay(folder, prompt, seed, seconds, latent_length);
}

Result<void> run_native_request(const Catalogue& catalogue, const fs::path& bundle, Request request,
                                RenderState& state) {
  RenderRun run(catalogue, bundle, std::move(request), state);
  if (auto r = check_render_request(catalogue, run.request); !r) return r;
  start_receipt(run);
  for (auto stage : {verify_assets, prepare_tokens_and_device, text_conditioning, sample_latent, decode_latent,
                     save_outputs})
    if (auto r = stage(run); !r) return r;
  return {};
}

}  // namespace tamberlin
