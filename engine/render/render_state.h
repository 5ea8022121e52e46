// What consecutive renders of one process may share: the render switches from the command
// line, the runtime binding, and the tokenizer, verified files and sessions a render hands on.
#pragma once

#include <filesystem>
#include <optional>

#include "core/json/json.h"
#include "engine/catalogue/asset.h"
#include "engine/inference/retained_session.h"
#include "engine/render/t5_conditioning.h"

namespace tamberlin {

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
};

// Drops the retained sessions and tokenizer and closes the verified files, in that
// order; keeps the switches, the replay folder, the runtime identity, the binding and
// the verifier's counters.
void release_render_state(RenderState& state);

}  // namespace tamberlin
