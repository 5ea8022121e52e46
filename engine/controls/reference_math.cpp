/*
 * Builds the reference math document from built-in inputs. It holds prompt tokens from the
 * bundle's tokenizer, one schedule and decoder window plan per reference length, the first 32
 * normals of each reference seed, and an eight-step sampler run whose model output is the
 * synthetic linear function of export_math_rows. reference_math_document assembles these in a
 * fixed member order, and write_reference_math serializes the result as pretty JSON.
 * run_export_math takes the bundle and output paths from the command line.
 */
#include "engine/controls/reference_math.h"

#include "core/window_json.h"

#include <optional>
#include <string_view>

#include "engine/render/t5_conditioning.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

json::Value f32_array(std::span<const float> values) {
  json::Value out = json::Value::array();
  for (float v : values) out.push(json::Value::f32(v));
  return out;
}

json::Value integer_array(std::span<const int64_t> values) {
  json::Value out = json::Value::array();
  for (int64_t v : values) out.push(json::Value::integer(v));
  return out;
}


// The eight-step sampler run driven by the synthetic model output instead of the DiT.
Result<json::Value> export_sampler_run() {
  // 1. x from seed 41001; a copy is "initial".
  NoiseGenerator initial = new_noise_generator(kReferenceInitialSeed);
  // Every step updates x in place, so "initial" has to be serialized before the loop starts.
  std::vector<float> x = fill_standard_normals(initial, kReferenceSamplerValues);
  json::Value initial_json = f32_array(x);
  // 2. A fresh generator for the step noise, and the product schedule.
  NoiseGenerator steps = new_noise_generator(kReferenceStepSeed);
  const Schedule t = product_schedule();
  // 3. Eight steps; the last uses no noise.
  json::Value noises = json::Value::array();
  for (size_t s = 0; s < 8; ++s) {
    // Step s evaluates the synthetic output at t[s], and pingpong_step then moves x from t[s] to
    // t[s + 1], so the schedule is read up to t[8].
    auto v = export_math_rows(x, t, s);
    if (!v) return fail(v.error());
    const bool last = s == 7;
    // The last step draws nothing from the step generator, yet an empty array is still pushed, so
    // "noises" holds eight entries and the eighth is empty.
    std::vector<float> noise = last ? std::vector<float>{} : fill_standard_normals(steps, kReferenceSamplerValues);
    if (auto ok = pingpong_step(x, *v, noise, t[s], t[s + 1], last); !ok) return fail(ok.error());
    noises.push(f32_array(noise));
  }
  json::Value sampler = json::Value::object();
  sampler.push_member("initial", std::move(initial_json));
  sampler.push_member("noises", std::move(noises));
  sampler.push_member("schedule", f32_array(t));
  sampler.push_member("output", f32_array(x));
  return sampler;
}

}  // namespace

std::vector<std::string> reference_prompts() {
  std::string repeated;
  // 400 copies of the 21-byte phrase make an 8400-byte prompt that ends in a space.
  for (int i = 0; i < 400; ++i) repeated += "gentle ambient music ";
  return {
      "Instrumental ambient background music. warm analog synth pads, clean spacious sound, gentle motion, "
      "instrumental.",
      "Мягкая музыка — тёплый ритм. 静かな音楽。 café",
      "  warm\n pads\t",
      "",
      std::move(repeated),
  };
}

Result<json::Value> export_prompt_set(std::span<const std::string> prompts, const std::filesystem::path& bundle_dir) {
  const std::filesystem::path models = bundle_dir / "models";
  std::optional<RetainedTokenizer> tokenizer;  // read once, on the first prompt
  json::Value out = json::Value::array();
  for (const std::string& prompt : prompts) {
    auto tokens = tokenize_prompt(models, prompt, tokenizer);
    if (!tokens) return fail(tokens.error());
    json::Value entry = json::Value::object();
    entry.push_member("prompt", json::Value::string(prompt));
    entry.push_member("ids", integer_array(tokens->ids));
    entry.push_member("mask", integer_array(tokens->mask));
    out.push(std::move(entry));
  }
  return out;
}

json::Value export_math_schedules(std::span<const uint64_t> lengths) {
  const Schedule t = product_schedule();
  json::Value out = json::Value::array();
  for (uint64_t length : lengths) {
    json::Value entry = json::Value::object();
    entry.push_member("length", json::Value::unsigned_integer(length));
    // Every length gets the same product schedule; only the window plan depends on the length.
    entry.push_member("schedule", f32_array(t));
    entry.push_member("windows", windows_to_json(plan_decoder_windows(length)));
    out.push(std::move(entry));
  }
  return out;
}

json::Value export_math_seed_normals(std::span<const uint64_t> seeds) {
  json::Value out = json::Value::array();
  for (uint64_t seed : seeds) {
    // Each seed gets a fresh generator, so each row is independent of the order and number of
    // seeds.
    NoiseGenerator generator = new_noise_generator(seed);
    json::Value entry = json::Value::object();
    entry.push_member("seed", json::Value::unsigned_integer(seed));
    entry.push_member("normals", f32_array(fill_standard_normals(generator, 32)));
    out.push(std::move(entry));
  }
  return out;
}

Result<std::vector<float>> export_math_rows(std::span<const float> x, const Schedule& t, size_t step) {
  if (step >= t.size()) return fail("Sampler step must be 0..8");
  // For example, t[step] = 1.0 and x[i] = 2.0 give 0.125 + 0.5 = 0.625. Steps from 0 up to
  // t.size() − 1 are accepted.
  const float bias = t[step] * 0.125f;
  std::vector<float> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = bias + x[i] * 0.25f;
  return v;
}

Result<json::Value> reference_math_document(const std::filesystem::path& bundle_dir) {
  const std::vector<std::string> prompts = reference_prompts();
  // Tokens are built first, so a tokenizer failure ends the run before the sampler is evaluated.
  auto tokens = export_prompt_set(prompts, bundle_dir);
  if (!tokens) return tokens;
  auto sampler = export_sampler_run();
  if (!sampler) return sampler;
  json::Value document = json::Value::object();
  document.push_member("tokens", std::move(*tokens));
  document.push_member("cases", export_math_schedules(kReferenceLengths));
  document.push_member("rng", export_math_seed_normals(kReferenceSeeds));
  document.push_member("sampler", std::move(*sampler));
  return document;
}

Result<void> write_reference_math(const std::filesystem::path& bundle_dir, const std::filesystem::path& output) {
  auto document = reference_math_document(bundle_dir);
  if (!document) return fail(document.error());
  const std::string text = json::to_pretty(*document);
  // The string's bytes are passed as they are, so the file holds exactly the pretty text.
  return platform::write_file_replacing(
      output, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> run_export_math(const Catalogue&, const Args& args) {
  // Positions 2 and 3 of the arguments; a missing one fails with the error that argument returns.
  auto bundle = argument(args, 2, "bundle");
  if (!bundle) return fail(bundle.error());
  auto output = argument(args, 3, "output");
  if (!output) return fail(output.error());
  return write_reference_math(*bundle, *output);
}

}  // namespace tamberlin
