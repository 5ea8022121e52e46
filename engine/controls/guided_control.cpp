/*
 * Replays a recorded guided generation from a Mac fixture on the CPU and writes native
 * counterparts of each recorded tensor into an empty output folder. run_guided_control reads the
 * fixture receipt and admits only one configuration and three sample counts. It then builds a
 * GuidedControlRun, which carries every intermediate between stages. run_stages calls the stages
 * in a fixed order, and later ones read fields set earlier: schedule, step_noises, guide,
 * native_x0, native_hidden and native_final. The order is: the recorded velocities replayed
 * through the pingpong sampler, bundle verification and runtime binding, an optional native
 * encoder, the start blend, T5, DiT, decoder, WAV, and finally a receipt written to the folder and
 * printed to stdout.
 */
#include "engine/controls/guided_control.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "core/cancel.h"
#include "core/json/record_reader.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/controls/control_outputs.h"
#include "engine/controls/decoder_diagnostic.h"
#include "engine/guided/guide_encoder.h"
#include "engine/guided/guided_render.h"
#include "engine/inference/runtime.h"
#include "engine/inference/runtime_records.h"
#include "engine/preparation/diagnostic_decoder.h"
#include "engine/preparation/half_float.h"
#include "engine/render/mac_fixture.h"
#include "engine/render/math.h"
#include "engine/render/t5_conditioning.h"
#include "engine/render/tokenizer.h"
#include "engine/render/wav_writer.h"
#include "platform/file_io.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Clock = std::chrono::steady_clock;

// Frames per latent step. For example, 441000 frames need ceil(441000 / 4096) = 108 latents,
// padded to 442368 frames.
constexpr uint64_t kFramesPerLatent = 4096;
constexpr uint32_t kRate = 44100;
// The sampler takes eight steps, so the schedule holds nine values s[0]..s[8].
constexpr uint64_t kSteps = 8;
constexpr uint64_t kT5Values = kPromptTokens * kT5Width;
constexpr const char* kEnvironmentName = "tamberlin-guided-cpu-control";
// Returned when the receipt's variant, seed, steps, strength or cfg differ from the single
// admitted configuration.
constexpr const char* kAdmissionRefusal = "Only admitted Small/strength0.5/seed41001 controls are supported";

// Whole seconds and the nanosecond remainder are added separately. For example, 2.5 s gives 2 +
// 500000000 / 1e9.
double seconds_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return double(whole.count()) + double(nanos.count()) / 1e9;
}

// Prints {"phase": stage} as one compact JSON line before a stage begins.
void print_phase(const char* stage) {
  Value line = Value::object();
  line.push_member("phase", Value::string(stage));
  platform::write_stdout_line(json::to_compact(line));
}

// A number written as a plain integer (no fraction, no exponent) that fits 64 signed bits.
std::optional<int64_t> signed_integer(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->text();
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars must consume the whole text. "8" is accepted, but "8.0" or "8e0" stops early and is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<double> number(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto d = json::read_f64(*v, json::kParsed);
  if (!d) return std::nullopt;
  return *d;
}

// A missing or mistyped member yields nullopt, which compares unequal to every value and so
// refuses the configuration.
bool admitted_configuration(const Value& receipt) {
  const Value* variant = receipt.find("variant");
  return variant && variant->is_string() && variant->text() == "sm-music" &&
         signed_integer(receipt.find("seed")) == 41001 && signed_integer(receipt.find("steps")) == 8 &&
         number(receipt.find("strength")) == 0.5 && number(receipt.find("cfg")) == 1.0;
}

// Entries without a string filename are skipped. The first match wins, and nullptr is returned
// when none matches.
const Value* first_artifact(const Value& artifacts, std::string_view name) {
  for (const Value& entry : artifacts.items()) {
    const Value* filename = entry.find("filename");
    if (filename && filename->is_string() && filename->text() == name) return &entry;
  }
  return nullptr;
}

// The run's output folder. Every file is created new; whatever a failed run wrote stays
// there, profiles included, and the folder then refuses another run as not empty.
class RunOutputs {
 public:
  explicit RunOutputs(fs::path folder) : folder_(std::move(folder)) {}

  const fs::path& folder() const { return folder_; }

  // Creates the folder with its missing parents and requires it to be empty.
  Result<void> open_folder() { return open_empty_output_folder(folder_, "Control output directory must be empty"); }

  Result<void> write_f32(std::string_view name, std::span<const float> values) {
    return write_f32_artifact(folder_, name, values);
  }
  Result<void> write_text(std::string_view name, const std::string& text) {
    // The text's bytes are written as they are, through the same create-new path as the other
    // artifacts.
    return write_new_file(folder_ / name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Where the runtime writes the profile of a stage.
  std::string profile_prefix(std::string_view name) const { return (folder_ / name).string(); }

 private:
  fs::path folder_;
};

// What the stages hand on to each other and to the receipt.
struct GuidedControlRun {
  GuidedControlRun(const Catalogue& catalogue, fs::path bundle, fs::path models, fs::path fixture,
                   std::optional<fs::path> encoder_model, RunOutputs& out, Clock::time_point start, Value receipt,
                   GuidedControlSizes sizes)
      : catalogue(catalogue),
        bundle(std::move(bundle)),
        models(std::move(models)),
        fixture(std::move(fixture)),
        encoder_model(std::move(encoder_model)),
        out(out),
        start(start),
        receipt(std::move(receipt)),
        sizes(sizes) {}

  const Catalogue& catalogue;
  fs::path bundle;
  fs::path models;
  fs::path fixture;
  std::optional<fs::path> encoder_model;
  RunOutputs& out;
  Clock::time_point start;
  Value receipt;  // the recorded one
  GuidedControlSizes sizes;
  // The cancel flag and verifier are set up in verify_and_bind. Stages before it must not use
  // them.
  CancelFlag cancel;
  AssetVerifier verifier;
  // Copied into the receipt as windows_contract.
  Value contract;  // the verified pipeline descriptor
  Value profiles = Value::object();
  Value timings = Value::object();
  // Filled from the fixture's schedule.f32 and checked by check_schedule before any stage steps
  // through it.
  Schedule schedule{};
  float schedule_max_abs = 0;
  std::vector<float> guide, noise, recorded_x0, recorded_final, recorded_hidden, recorded_mask;
  // One noise per sampler step. The seven recorded noises get an empty eighth for the final step.
  std::vector<std::vector<float>> step_noises;
  std::vector<float> native_x0, native_hidden, native_mask, native_final, native_pcm;

  // Float count of one latent tensor, channels × latent_length.
  uint64_t latent_values() const { return kLatentChannels * sizes.latent_length; }
  // Reads a named fixture artifact with the expected float count.
  Result<std::vector<float>> recorded(std::string_view name, uint64_t count) const {
    return read_mac_artifact(fixture, receipt, name, count);
  }
  Result<void> end_profile(const InferenceSession& session, const char* stage) {
    // The profile of this session is checked and its evidence filed under the stage name in the
    // receipt's "profiles".
    auto evidence = check_ort_profile(session, false);
    if (!evidence) return fail(evidence.error());
    profiles.push_member(stage, profile_evidence_json(*evidence));
    return {};
  }
};

// Step 6: the recorded schedule must be a strength-0.5 schedule and agree with ours.
Result<void> check_schedule(GuidedControlRun& run) {
  const Schedule& s = run.schedule;
  // The first value must equal the strength of 0.5, the last must be 0, and every value must lie
  // in [0, 1].
  bool valid = s[0] == 0.5f && s[8] == 0.0f;
  for (float v : s) valid = valid && v >= 0.0f && v <= 1.0f;
  if (!valid) return fail("Invalid Mac schedule");
  auto own = sampler_schedule(0.5f);
  if (!own) return fail(own.error());
  float max_abs = 0.0f;
  // The largest absolute difference between our 0.5-strength schedule and the recorded one, taken
  // entry by entry.
  for (size_t j = 0; j < s.size(); ++j) max_abs = std::max(max_abs, std::fabs((*own)[j] - s[j]));
  // Written as a negation so that a NaN difference also fails.
  if (!(max_abs < 0.000001f)) return fail("Guided schedule differs from actual Mac fixture");
  run.schedule_max_abs = max_abs;
  return {};
}

// Steps 5 to 8: the recorded tensors, and the recorded velocities replayed through our
// sampler arithmetic.
Result<void> replay_recorded_sampler(GuidedControlRun& run) {
  const uint64_t n = run.latent_values();
  struct Read {
    std::string_view name;
    uint64_t count;
    std::vector<float>* into;
  };
  std::vector<float> schedule;
  // Each entry reads one recorded artifact of a fixed float count into its run field. The schedule
  // goes to a local vector and is copied into run.schedule afterwards.
  for (const Read& r : {Read{"guide-native.f32", n, &run.guide}, Read{"initial-noise.f32", n, &run.noise},
                        Read{"guided-initial-latent.f32", n, &run.recorded_x0},
                        Read{"final-latent.f32", n, &run.recorded_final},
                        Read{"t5-hidden.f32", kT5Values, &run.recorded_hidden},
                        Read{"t5-mask.f32", kPromptTokens, &run.recorded_mask}, Read{"schedule.f32", 9, &schedule}}) {
    auto values = run.recorded(r.name, r.count);
    if (!values) return fail(values.error());
    *r.into = std::move(*values);
  }
  std::copy(schedule.begin(), schedule.end(), run.schedule.begin());
  // The schedule is validated before anything steps through it.
  if (auto ok = check_schedule(run); !ok) return ok;
  auto noises = read_mac_step_noises(run.fixture, run.receipt, n);
  if (!noises) return fail(noises.error());
  run.step_noises = std::move(*noises);
  // Lets step_noises[7] be indexed on the final step, which is flagged and given no noise.
  run.step_noises.emplace_back();  // the last step has no noise

  // Starts from the recorded initial latent, so only the sampler arithmetic differs from the
  // recording.
  std::vector<float> x = run.recorded_x0;
  const Schedule& s = run.schedule;
  for (uint64_t i = 0; i < kSteps; ++i) {
    auto v = run.recorded("velocity-" + std::to_string(i) + ".f32", n);
    if (!v) return fail(v.error());
    // Step i moves from s[i] to s[i + 1] with the recorded velocity and noise. The eighth step
    // passes true as its final flag.
    if (auto ok = pingpong_step(x, *v, run.step_noises[i], s[i], s[i + 1], i + 1 == kSteps); !ok) return ok;
  }
  // The state after all eight replayed steps, for comparison with the recorded final latent.
  if (auto ok = run.out.write_f32("sampler-replay-mac-velocities.f32", x); !ok) return ok;
  return run.out.write_f32("schedule.f32", s);
}

// Steps 9 and 10: the pinned files, then the runtime from the verified library.
Result<void> verify_and_bind(GuidedControlRun& run) {
  run.cancel = new_cancel_flag();
  run.verifier = new_asset_verifier();
  // The whole bundle manifest is checked before the runtime library is loaded.
  auto contract = verify_bundle_manifest(run.catalogue, run.bundle, run.models, ModelKind::SmallMusic, run.verifier);
  if (!contract) return fail(contract.error());
  run.contract = std::move(*contract);
  const std::optional<PlatformFile> library = platform_file(run.catalogue, "runtime/onnxruntime.dll", 0, "");
  const fs::path listed = run.bundle / (library ? library->path : std::string(kOrtLibraryFile));
  const std::optional<fs::path> held = run.verifier.held_file_path(listed);
  // As in the encoder control, the library is loaded from the verifier's held copy when there is
  // one.
  auto settings = bind_onnx_runtime((held ? *held : listed).string());
  if (!settings) return fail(settings.error());
  settings->name = kEnvironmentName;
  (void)commit_ort_environment(std::move(*settings));
  return {};
}

// Step 12: the guide encoded natively from the recorded encoder input.
Result<void> encoder_stage(GuidedControlRun& run) {
  auto pack = audio_tool_pack_files(run.catalogue, encoder_tool(ModelKind::SmallMusic));
  if (!pack) return fail(pack.error());
  if (pack->files.empty()) return fail("Encoder pack files");
  const PackFile& pinned = pack->files.front();
  // The encoder is checked against its pin with the shared verifier before it is loaded.
  if (auto ok = verify_asset(run.verifier, *run.encoder_model, pinned.bytes, pinned.sha256, run.cancel); !ok)
    return ok;
  const uint64_t L = run.sizes.latent_length;
  // Stereo padded frames. For L = 108 that is 2 × 4096 × 108 = 884736 values.
  auto input = run.recorded("encoder-input.f32", 2 * kFramesPerLatent * L);
  if (!input) return fail(input.error());
  print_phase("guided_control_encoder");
  const Clock::time_point started = Clock::now();
  auto session = build_cpu_session(run.encoder_model->string(), std::nullopt,
                                   run.out.profile_prefix("encoder-profile"), OrtControlOptions{});
  if (!session) return fail(session.error());
  auto latents = run_guide_encoder(*session, std::move(*input), L);
  if (!latents) return fail(latents.error());
  // The raw encoder output is written before F16 rounding.
  if (auto ok = run.out.write_f32("encoder-latent.f32", *latents); !ok) return ok;
  // The guide is rounded through F16 to match F16 guide storage. It replaces the recorded guide
  // read during the replay.
  auto stored = push_f16_rounded(*latents);
  if (!stored) return fail(stored.error());
  run.guide = std::move(*stored);
  if (auto ok = run.end_profile(*session, "encoder"); !ok) return ok;
  *session = InferenceSession();
  run.timings.push_member("encoder_s", Value::f64(seconds_since(started)));
  return {};
}

// Step 13: the native start latent from the guide and the recorded initial noise.
Result<void> blend_start(GuidedControlRun& run) {
  // Either the recorded guide or the natively encoded one, depending on whether encoder_stage ran.
  if (auto ok = run.out.write_f32("guide-native.f32", run.guide); !ok) return ok;
  // Strength 0.5 blend of the guide with the recorded initial noise, so no new randomness enters.
  auto x0 = blend_guide_noise(run.guide, run.noise, 0.5f);
  if (!x0) return fail(x0.error());
  run.native_x0 = std::move(*x0);
  return run.out.write_f32("guided-initial-latent.f32", run.native_x0);
}

Value integer_array(std::span<const int64_t> values) {
  Value out = Value::array();
  for (int64_t v : values) out.push(Value::integer(v));
  return out;
}

// The T5 run on its own CPU session with profiling; output 0 must be finite [1, 256, 768].
Result<std::vector<float>> run_text_encoder(GuidedControlRun& run, const PromptTokens& tokens) {
  auto session = build_cpu_session((run.models / "t5.onnx").string(), std::nullopt,
                                   run.out.profile_prefix("t5-profile"), OrtControlOptions{});
  if (!session) return fail(session.error());
  std::vector<NamedTensor> inputs;
  // input_ids and attention_mask are each sent as int64 [1, kPromptTokens] tensors.
  for (auto [name, values] : {std::pair{"input_ids", &tokens.ids}, std::pair{"attention_mask", &tokens.mask}}) {
    auto tensor = named_int64_input_tensor(name, {1, int64_t(kPromptTokens)},
                                           std::vector<int64_t>(values->begin(), values->end()));
    if (!tensor) return fail(tensor.error());
    inputs.push_back(std::move(*tensor));
  }
  auto names = session_output_names(*session);
  if (!names) return fail(names.error());
  if (names->empty()) return fail("T5 output mismatch");
  // Only the session's first output is requested.
  auto outputs = run_session(*session, inputs, {names->front()});
  if (!outputs) return fail(outputs.error());
  auto hidden = read_float_tensor(outputs->front().get());
  if (!hidden) return fail(hidden.error());
  if (hidden->shape != std::vector<int64_t>{1, int64_t(kPromptTokens), int64_t(kT5Width)} ||
      !std::all_of(hidden->data.begin(), hidden->data.end(), [](float v) { return std::isfinite(v); }))
    return fail("T5 output mismatch");
  // The output tensors are dropped before the profile is read.
  outputs->clear();
  if (auto ok = run.end_profile(*session, "t5"); !ok) return fail(ok.error());
  return std::move(hidden->data);
}

// Step 14: the native text conditioning of the recorded prompt.
Result<void> text_stage(GuidedControlRun& run) {
  print_phase("guided_control_t5");
  const Clock::time_point started = Clock::now();
  PromptTokens tokens;
  {
    auto tokenizer = Tokenizer::from_file(run.models / "tokenizer.json");
    if (!tokenizer) return fail(tokenizer.error());
    const Value* prompt = run.receipt.find("prompt");
    // The prompt comes from the recorded receipt, not from the command line.
    if (!prompt || !prompt->is_string()) return fail("Mac prompt");
    auto encoded = prompt_tokens(*tokenizer, prompt->text());
    if (!encoded) return fail(encoded.error());
    tokens = *encoded;
  }
  Value document = Value::object();
  document.push_member("input_ids", integer_array(tokens.ids));
  document.push_member("attention_mask", integer_array(tokens.mask));
  // tokens.json is written before T5 runs, so a failing T5 still leaves the tokens behind.
  if (auto ok = run.out.write_text("tokens.json", json::to_pretty(document)); !ok) return ok;
  auto hidden = run_text_encoder(run, tokens);
  if (!hidden) return fail(hidden.error());
  run.native_hidden = std::move(*hidden);
  // The integer mask is converted to floats for the DiT input.
  run.native_mask = mask_to_f32(tokens.mask);
  run.timings.push_member("t5_s", Value::f64(seconds_since(started)));
  if (auto ok = run.out.write_f32("t5-hidden.f32", run.native_hidden); !ok) return ok;
  return run.out.write_f32("t5-mask.f32", run.native_mask);
}

// Step 15: the DiT once on the recorded conditioning, then the eight native steps on the
// recorded noise.
Result<void> dit_stage(GuidedControlRun& run) {
  print_phase("guided_control_dit");
  const Clock::time_point started = Clock::now();
  auto dit = build_cpu_session((run.models / "dit.onnx").string(), int64_t(run.sizes.latent_length),
                               run.out.profile_prefix("dit-profile"), OrtControlOptions{});
  if (!dit) return fail(dit.error());
  const float seconds = static_cast<float>(run.sizes.seconds);
  const Schedule& s = run.schedule;
  // One velocity on the recorded start latent and recorded text conditioning at s[0], so any
  // difference comes from the DiT run alone.
  auto matched = run_dit_velocity(*dit, run.recorded_x0, s[0], run.recorded_hidden, run.recorded_mask, seconds);
  if (!matched) return fail(matched.error());
  if (auto ok = run.out.write_f32("velocity-condition-matched-0.f32", *matched); !ok) return ok;
  // The native loop starts from the native start latent but reuses the recorded step noises and
  // schedule.
  std::vector<float> x = run.native_x0;
  for (uint64_t i = 0; i < kSteps; ++i) {
    auto v = run_dit_velocity(*dit, x, s[i], run.native_hidden, run.native_mask, seconds);
    if (!v) return fail(v.error());
    if (auto ok = run.out.write_f32("velocity-" + std::to_string(i) + ".f32", *v); !ok) return ok;
    if (auto ok = pingpong_step(x, *v, run.step_noises[i], s[i], s[i + 1], i + 1 == kSteps); !ok) return ok;
    // Writes state-1.f32 through state-8.f32, the state after each step.
    if (auto ok = run.out.write_f32("state-" + std::to_string(i + 1) + ".f32", x); !ok) return ok;
  }
  if (auto ok = run.end_profile(*dit, "dit"); !ok) return ok;
  *dit = InferenceSession();
  run.timings.push_member("dit_s", Value::f64(seconds_since(started)));
  run.native_final = std::move(x);
  return run.out.write_f32("final-latent.f32", run.native_final);
}

// Step 16: the diagnostic decoder on the recorded and on the native final latent.
Result<void> decoder_stage(GuidedControlRun& run) {
  print_phase("guided_control_decoder");
  const Clock::time_point started = Clock::now();
  const uint64_t L = run.sizes.latent_length;
  // A diagnostic copy of the decoder is derived into the output folder, and the session is built
  // from that copy.
  if (auto ok = derive_decoder_diagnostic(run.models / "decoder.onnx", run.out.folder() / "decoder-float-control.onnx",
                                          L, run.cancel);
      !ok)
    return ok;
  auto session = build_cpu_session((run.out.folder() / "decoder-float-control.onnx").string(), int64_t(L),
                                   run.out.profile_prefix("decoder-profile"), OrtControlOptions{});
  if (!session) return fail(session.error());
  // Decodes the recorded final latent first, saving its PCM and intermediate latents under "mac"
  // names.
  auto on_recorded = run_decoder_diagnostic(*session, run.recorded_final, run.sizes.pcm_frames);
  if (!on_recorded) return fail(on_recorded.error());
  if (auto ok = run.out.write_f32("decoder-on-mac-latent.f32", on_recorded->pcm); !ok) return ok;
  if (auto ok = run.out.write_f32("decoder-scaled-mac-latent.f32", on_recorded->scaled_latent); !ok) return ok;
  if (auto ok = run.out.write_f32("decoder-noise-applied-mac-latent.f32", on_recorded->noise_applied_latent); !ok)
    return ok;
  // The native decode's PCM is kept for pcm.f32 and the WAV.
  auto native = run_decoder_diagnostic(*session, run.native_final, run.sizes.pcm_frames);
  if (!native) return fail(native.error());
  if (auto ok = run.out.write_f32("decoder-input.f32", run.native_final); !ok) return ok;
  if (auto ok = run.out.write_f32("decoder-scaled-latent.f32", native->scaled_latent); !ok) return ok;
  if (auto ok = run.out.write_f32("decoder-noise-applied-latent.f32", native->noise_applied_latent); !ok) return ok;
  if (auto ok = run.end_profile(*session, "decoder"); !ok) return ok;
  *session = InferenceSession();
  run.timings.push_member("decoder_s", Value::f64(seconds_since(started)));
  run.native_pcm = std::move(native->pcm);
  return run.out.write_f32("pcm.f32", run.native_pcm);
}

// The first m frames of the channel-major native PCM, interleaved, as float audio.
Result<void> write_result_audio(GuidedControlRun& run) {
  // m is the source sample count and l the decoded length per channel, which may be the padded
  // length.
  const uint64_t m = run.sizes.frames, l = run.sizes.pcm_frames;
  std::vector<float> interleaved(2 * m);
  for (uint64_t i = 0; i < m; ++i) {
    interleaved[2 * i] = run.native_pcm[i];
    // Channel-major input puts the left channel at [0, l) and the right at [l, 2l). With m =
    // 441000 and l = 442368, the padding tail is dropped.
    interleaved[2 * i + 1] = run.native_pcm[l + i];
  }
  return write_wav_f32_stereo(run.out.folder() / "result.wav", interleaved, kRate);
}

Value unsigned_array(std::initializer_list<uint64_t> values) {
  Value out = Value::array();
  for (uint64_t v : values) out.push(Value::unsigned_integer(v));
  return out;
}

// A missing member is written to the receipt as JSON null.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v ? *v : Value::null();
}

Result<Value> control_receipt(GuidedControlRun& run) {
  const GuidedControlSizes& z = run.sizes;
  const bool encoded = run.encoder_model.has_value();
  Value r = Value::object();
  r.push_member("schema", Value::string(std::string(kGuidedControlSchema)));
  r.push_member("qualified", Value::boolean(false));
  r.push_member("model", Value::string("small-music"));
  r.push_member("seed", Value::integer(41001));
  r.push_member("strength", Value::f64(0.5));
  r.push_member("seconds_total", Value::f64(z.seconds));
  r.push_member("latent_shape", unsigned_array({1, kLatentChannels, z.latent_length}));
  r.push_member("pcm_shape", unsigned_array({2, z.pcm_frames}));
  r.push_member("sample_count", Value::unsigned_integer(z.frames));
  r.push_member("encoder_padded_frames", Value::unsigned_integer(z.padded_frames));
  // Hashes the fixture receipt file as it is on disk.
  auto receipt_sha = sha256_file_hex(run.fixture / std::string(kMacFixtureReceipt));
  if (!receipt_sha) return fail(receipt_sha.error());
  r.push_member("mac_receipt_sha256", Value::string(*receipt_sha));
  r.push_member("mac_model_revision", member_or_null(run.receipt, "model_revision"));
  r.push_member("windows_contract", run.contract);
  r.push_member("provider", Value::string("CPUExecutionProvider"));
  r.push_member("cpu_threads", Value::integer(2));
  r.push_member("windows_dit_precision", Value::string("FP32 over official FP16-rounded weights"));
  r.push_member("mac_dit_precision", member_or_null(run.receipt, "dit_precision"));
  r.push_member("guide", Value::string(encoded ? "native Windows encoder then F16 storage roundtrip"
                                               : "Mac F16 guide widened to F32; no new encoder call"));
  r.push_member("noise", Value::string("exact Mac initial and seven step noises; no Windows RNG"));
  r.push_member("sampler_replay",
                Value::string("FP32 replay of recorded Mac velocities isolates host arithmetic precision"));
  r.push_member("condition_matched_velocity",
                Value::string("exact Mac x0/text conditioning; isolates DiT backend, revision and precision"));
  r.push_member("decoder_noise",
                Value::string("zeros disable extra Windows ONNX noise branch; Mac decoder deterministic"));
  r.push_member("decoder_output", Value::string("existing Cast_6 float node before clipping, weights/nodes unchanged"));
  // The derived decoder file must already exist, so decoder_stage has to have run.
  auto decoder_sha = sha256_file_hex(run.out.folder() / "decoder-float-control.onnx");
  if (!decoder_sha) return fail(decoder_sha.error());
  r.push_member("decoder_control_sha256", Value::string(*decoder_sha));
  r.push_member("schedule_max_abs", Value::f32(run.schedule_max_abs));
  Value schedule = Value::array();
  for (float t : run.schedule) schedule.push(Value::f32(t));
  r.push_member("schedule", std::move(schedule));
  r.push_member("profiles", run.profiles);
  r.push_member("timings", run.timings);
  r.push_member("wall_seconds", Value::f64(seconds_since(run.start)));
  // result.wav must already exist, so write_result_audio runs before this.
  auto wav_sha = sha256_file_hex(run.out.folder() / "result.wav");
  if (!wav_sha) return fail(wav_sha.error());
  r.push_member("wav_sha256", Value::string(*wav_sha));
  return r;
}

Result<void> run_stages(GuidedControlRun& run) {
  if (auto ok = replay_recorded_sampler(run); !ok) return ok;
  if (auto ok = verify_and_bind(run); !ok) return ok;
  // Without an encoder model, the guide stays the recorded guide-native.f32.
  if (run.encoder_model) {
    if (auto ok = encoder_stage(run); !ok) return ok;
  }
  // Each of these stages relies on fields the previous one set, so the order cannot change.
  for (auto stage : {blend_start, text_stage, dit_stage, decoder_stage, write_result_audio})
    if (auto ok = stage(run); !ok) return ok;
  auto receipt = control_receipt(run);
  if (!receipt) return fail(receipt.error());
  // The receipt is the last file written. A folder without one is a run that stopped early.
  if (auto ok = run.out.write_text("receipt.json", json::to_pretty(*receipt)); !ok) return ok;
  platform::write_stdout_line(json::to_compact(*receipt));
  return {};
}

}  // namespace

Result<std::vector<float>> push_f16_rounded(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    // Each value takes a round trip through half precision.
    out[k] = f16_to_f32(f32_to_f16(values[k]));
    // Magnitudes beyond the half-precision range turn infinite there, for example 70000, and are
    // refused.
    if (!std::isfinite(out[k])) return fail("Guide F16 storage overflow");
  }
  return out;
}

Result<GuidedControlSizes> admit_guided_recording(const Value& receipt, bool with_encoder) {
  if (!admitted_configuration(receipt)) return fail(kAdmissionRefusal);
  const Value* count = receipt.find("sample_count");
  const std::optional<uint64_t> m = count ? json::unsigned_integer(*count, json::Origin::Parsed) : std::nullopt;
  if (!m) return fail("Mac sample count");
  // The three admitted lengths are 16384 frames, 441000 frames (10 s) and 220500 frames (5 s) at
  // 44100 Hz.
  if (*m != 16384 && *m != 441000 && *m != 220500) return fail("Only admitted short/5s/10s controls are supported");
  GuidedControlSizes sizes;
  sizes.frames = *m;
  // Ceiling division. For example, 220500 gives 54 latents and 16384 gives exactly 4.
  sizes.latent_length = (*m + kFramesPerLatent - 1) / kFramesPerLatent;
  sizes.padded_frames = kFramesPerLatent * sizes.latent_length;
  // Without an encoder source, only the 16384-frame control is admitted.
  if (!with_encoder && *m != 16384) return fail("Real music control requires an encoder source");
  const Value* artifacts = receipt.find("artifacts");
  if (!artifacts || !artifacts->is_array()) return fail("Mac artifacts");
  const Value* pcm = first_artifact(*artifacts, "pcm.f32");
  const Value* bytes = pcm ? pcm->find("bytes") : nullptr;
  const std::optional<uint64_t> pcm_bytes = bytes ? json::unsigned_integer(*bytes, json::Origin::Parsed) : std::nullopt;
  if (!pcm_bytes) return fail("Mac PCM shape");
  // Two channels of four-byte floats make eight bytes per frame. For example, 3538944 bytes give
  // 442368 frames.
  sizes.pcm_frames = *pcm_bytes / 8;
  // The recorded PCM must be either the source length or the padded length.
  if (sizes.pcm_frames != sizes.frames && sizes.pcm_frames != sizes.padded_frames)
    return fail("Mac PCM length differs from source or padded length");
  const std::optional<double> seconds = number(receipt.find("seconds_total"));
  if (!seconds) return fail("Mac duration");
  // Must equal frames / 44100, for example 441000 gives 10.0. The negated comparison also refuses
  // NaN.
  if (!(std::fabs(*seconds - double(sizes.frames) / double(kRate)) < 1e-12)) return fail("Unexpected control duration");
  sizes.seconds = *seconds;
  const Value* policy = receipt.find("decoder_noise");
  const Value* used = policy ? policy->find("used") : nullptr;
  // decoder_noise.used must be present, boolean, and false.
  if (!used || !used->is_bool() || used->as_bool()) return fail("Mac fixture decoder policy changed");
  return sizes;
}

Result<void> run_guided_control(const Catalogue& catalogue, const fs::path& bundle, const fs::path& model_dir,
                                const fs::path& fixture_dir, const fs::path& output_dir,
                                const std::optional<fs::path>& encoder_model) {
  const Clock::time_point start = Clock::now();
  auto text = platform::read_whole_file(fixture_dir / std::string(kMacFixtureReceipt));
  if (!text) return fail(text.error());
  auto receipt = json::parse(*text);
  if (!receipt) return fail(receipt.error());
  // Admission happens before the output folder is touched, so a refused fixture writes nothing.
  auto sizes = admit_guided_recording(*receipt, encoder_model.has_value());
  if (!sizes) return fail(sizes.error());

  RunOutputs out(output_dir);
  // The folder must be empty or newly created before any stage writes to it.
  if (auto ok = out.open_folder(); !ok) return ok;
  GuidedControlRun run(catalogue, bundle, model_dir, fixture_dir, encoder_model, out, start, std::move(*receipt),
                       *sizes);
  return run_stages(run);
}

}  // namespace tamberlin
