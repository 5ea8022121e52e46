// What consecutive renders of one process may share: the render switches from the command
// line, the runtime binding, and the tokenizer, verified files and sessions a render hands on.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/json/json.h"
#include "engine/catalogue/asset.h"
#include "engine/inference/retained_session.h"
#include "engine/render/t5_conditioning.h"
#include "engine/render/text_cache.h"

namespace tamberlin {

// The large buffers of a render, kept so that the next render fills the same memory
// instead of allocating (and faulting in) fresh pages. Each render fills them anew; no
// value carries over from one render to the next.
struct RenderBuffers {
  std::vector<float> latent;                   // 256 × L
  std::vector<float> dit_x;                    // the copy of the latent each DiT run gets
  std::vector<std::vector<float>> step_noise;  // the noise of sampler steps 0 to 6
  std::vector<float> local_add_cond;           // 257 × L zeros
  std::vector<float> decoder_noise;            // 256 × L
  std::vector<float> window_latent;            // one decoder window's frames
  std::vector<float> window_noise;
  std::vector<int16_t> pcm;
  TextCacheReadBuffers text_cache;  // a text-cache hit, and the hidden states the DiT takes
};

struct RenderState {
  std::optional<std::filesystem::path> replay_dir;
  std::optional<json::Value> runtime_identity;
  bool runtime_bound = false;
  bool dml_arena_off = false;
  bool text_cache = false;
  bool decoder_mac_latent = false;
  bool legacy_decoder_noise = false;
  // Kept between renders: the tokenizer with its models folder, the verified files with
  // the verifier's counters, and the sessions a render may hand on to the next one.
  std::optional<RetainedTokenizer> retained_tokenizer;
  AssetVerifier verified_assets;
  RetainedSessionStore retained_sessions;
  RenderBuffers buffers;
};

// Drops the retained sessions and tokenizer and closes the verified files, in that
// order, and frees the render buffers; keeps the switches, the replay folder, the runtime
// identity, the binding and the verifier's counters.
void release_render_state(RenderState& state);

}  // namespace tamberlin
