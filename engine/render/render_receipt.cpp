/*
 * Builds the JSON that a render reports: the receipt object, the "tokens.json" trace and the phase
 * line. Small helpers in the unnamed namespace turn the schedule, integer lists, stage timings and
 * audio statistics into JSON values. `native_render_receipt_json` puts these together with the
 * receipt's own fields in one fixed member order. `emit_phase` is the only function here that
 * writes anything; the others only build values for the caller to write or print.
 */
#include "engine/render/render_receipt.h"

#include "core/window_json.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

using json::Value;

// Each schedule time goes in as an f32 value, in sampler order.
Value schedule_json(const Schedule& schedule) {
  Value out = Value::array();
  for (float t : schedule) out.push(Value::f32(t));
  return out;
}

// Shared by the token ids and the attention mask of the trace, so both come out as plain integer
// arrays.
Value int64_list(std::span<const int64_t> values) {
  Value out = Value::array();
  for (int64_t v : values) out.push(Value::integer(v));
  return out;
}

// Members follow the struct's field order and keep the "_s" suffix, so every value is in seconds.
Value timings_json(const RenderTimings& t) {
  Value out = Value::object();
  out.push_member("asset_verification_s", Value::f64(t.asset_verification_s));
  out.push_member("prepare_tokens_and_device_s", Value::f64(t.prepare_tokens_and_device_s));
  out.push_member("text_load_and_encode_s", Value::f64(t.text_load_and_encode_s));
  out.push_member("dit_load_s", Value::f64(t.dit_load_s));
  out.push_member("sampling_s", Value::f64(t.sampling_s));
  out.push_member("decoder_load_s", Value::f64(t.decoder_load_s));
  out.push_member("decode_cpu_s", Value::f64(t.decode_cpu_s));
  out.push_member("profiles_pcm_wav_and_other_s", Value::f64(t.profiles_pcm_wav_and_other_s));
  return out;
}

// "channels", "rate" and "finite" are fixed values here, not read from `a`, and match the render's
// fixed 44.1 kHz stereo output; only the file, counts, statistics and hash come from the struct.
Value audio_json(const RenderAudio& a) {
  Value out = Value::object();
  out.push_member("file", Value::string(a.file));
  out.push_member("channels", Value::integer(2));
  out.push_member("rate", Value::integer(44100));
  out.push_member("frames", Value::unsigned_integer(a.frames));
  out.push_member("seconds", Value::unsigned_integer(a.seconds));
  out.push_member("finite", Value::boolean(true));
  out.push_member("sample_peak", Value::f64(a.sample_peak));
  out.push_member("rms_dbfs", Value::f64(a.rms_dbfs));
  out.push_member("clipped_samples", Value::unsigned_integer(a.clipped_samples));
  out.push_member("sha256", Value::string(a.sha256));
  return out;
}

}  // namespace

// Every key is always written: an absent text cache or noise replay becomes JSON null rather than
// a missing member. "runtime" and "python" are constants, and the request's prompt, seed and
// seconds go into a nested object instead of the top level.
Value native_render_receipt_json(const NativeRenderReceipt& r) {
  Value out = Value::object();
  out.push_member("schema", Value::string(std::string(kNativeRenderSchema)));
  out.push_member("pipeline_id", Value::string(r.pipeline_id));
  out.push_member("model", model_kind_value(r.model));
  out.push_member("verification_hashed_bytes", Value::unsigned_integer(r.verification_hashed_bytes));
  out.push_member("verification_cache_hits", Value::unsigned_integer(r.verification_cache_hits));
  out.push_member("retained_sessions", r.retained_sessions);
  out.push_member("dml_arena_off_control", Value::boolean(r.dml_arena_off_control));
  // The cache receipt is converted only when present; otherwise the value is null.
  out.push_member("text_cache", r.text_cache ? write_t5_cache_receipt(*r.text_cache) : Value::null());
  out.push_member("noise_replay", r.noise_replay ? *r.noise_replay : Value::null());
  out.push_member("decoder_mac_latent_control", Value::boolean(r.decoder_mac_latent_control));
  out.push_member("decoder_legacy_noise_control", Value::boolean(r.decoder_legacy_noise_control));
  out.push_member("contract", r.contract);
  // The nested "request" object is built separately and then moved in as a single member.
  Value request = Value::object();
  request.push_member("prompt", Value::string(r.prompt));
  request.push_member("seed", Value::unsigned_integer(r.seed));
  request.push_member("seconds", Value::unsigned_integer(r.seconds));
  out.push_member("request", std::move(request));
  out.push_member("reference_cpu", Value::boolean(r.reference_cpu));
  out.push_member("adapter", r.adapter);
  out.push_member("runtime", Value::string(std::string(kNativeRuntimeText)));
  out.push_member("python", Value::boolean(false));
  out.push_member("schedule", schedule_json(r.schedule));
  out.push_member("latent_length", Value::unsigned_integer(r.latent_length));
  out.push_member("decoder_windows", windows_to_json(r.decoder_windows));
  out.push_member("timings", timings_json(r.timings));
  out.push_member("verification_process_cpu_seconds", Value::f64(r.verification_process_cpu_seconds));
  out.push_member("wall_seconds", Value::f64(r.wall_seconds));
  out.push_member("profiles", r.profiles);
  out.push_member("audio", audio_json(r.audio));
  return out;
}

// Only the prompt, the token ids and mask, and the schedule go into this object; nothing else from
// the render.
Value tokens_trace_json(std::string_view prompt, const PromptTokens& tokens, const Schedule& schedule) {
  Value out = Value::object();
  out.push_member("prompt", Value::string(std::string(prompt)));
  out.push_member("input_ids", int64_list(tokens.ids));
  out.push_member("attention_mask", int64_list(tokens.mask));
  out.push_member("schedule", schedule_json(schedule));
  return out;
}

// Compact form keeps the object on one line, so each phase is exactly one line of standard output.
void emit_phase(std::string_view name) {
  Value line = Value::object();
  line.push_member("phase", Value::string(std::string(name)));
  platform::write_stdout_line(json::to_compact(line));
}

}  // namespace tamberlin
