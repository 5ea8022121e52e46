// What a text-to-music render reports: the phase line printed at the start of each
// stage, the "tokens.json" trace file, and the receipt "tamberlin.native-render/1"
// written as a file and printed as one line when the render is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/model_kind.h"
#include "core/window.h"
#include "engine/render/math.h"
#include "engine/render/t5_conditioning.h"
#include "engine/render/text_cache.h"

namespace tamberlin {

inline constexpr std::string_view kNativeRenderSchema = "tamberlin.native-render/1";
// The fixed description of the execution stack written into every receipt.
inline constexpr std::string_view kNativeRuntimeText =
    "native C++ engine / Windows ML ORT / CPU T5 / selected DiT provider / CPU SAME";

// Seconds of each stage, in receipt order.
struct RenderTimings {
  double asset_verification_s = 0;
  double prepare_tokens_and_device_s = 0;
  double text_load_and_encode_s = 0;
  double dit_load_s = 0;
  double sampling_s = 0;
  double decoder_load_s = 0;
  double decode_cpu_s = 0;
  double profiles_pcm_wav_and_other_s = 0;
};

// The written audio and its statistics.
struct RenderAudio {
  std::string file;
  uint32_t seconds = 0;
  uint64_t frames = 0;
  double sample_peak = 0;
  double rms_dbfs = 0;
  uint64_t clipped_samples = 0;
  std::string sha256;
};

struct NativeRenderReceipt {
  std::string pipeline_id;
  ModelKind model = ModelKind::SmallMusic;
  uint64_t verification_hashed_bytes = 0;
  uint64_t verification_cache_hits = 0;
  json::Value retained_sessions = json::Value::object();  // "t5"?, "dit", "decoder" -> bool
  bool dml_arena_off_control = false;
  std::optional<T5CacheReceipt> text_cache;
  std::optional<json::Value> noise_replay;
  bool decoder_mac_latent_control = false;
  bool decoder_legacy_noise_control = false;
  json::Value contract;
  std::string prompt;
  uint64_t seed = 0;
  uint32_t seconds = 0;
  bool reference_cpu = false;
  json::Value adapter;
  Schedule schedule{};
  uint64_t latent_length = 0;
  std::vector<Window> decoder_windows;
  RenderTimings timings;
  double verification_process_cpu_seconds = 0;
  double wall_seconds = 0;
  json::Value profiles = json::Value::object();  // "t5"?, "dit", "decoder" -> evidence
  RenderAudio audio;
};

json::Value native_render_receipt_json(const NativeRenderReceipt& receipt);

// The "tokens.json" object: prompt, the 256 ids, the 256 mask values and the schedule.
json::Value tokens_trace_json(std::string_view prompt, const PromptTokens& tokens, const Schedule& schedule);

// Prints {"phase": name} as one line on standard output.
void emit_phase(std::string_view name);

}  // namespace tamberlin
