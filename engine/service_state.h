// What the engine keeps between the commands of one service process: the render
// switches from the command line and what consecutive renders may reuse.
#pragma once

#include <filesystem>
#include <optional>

#include "core/json/json.h"
#include "engine/asset.h"
#include "engine/retained_session.h"
#include "engine/t5_conditioning.h"

namespace tamberlin {

struct ServiceState {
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

ServiceState new_service_state();

// Drops the retained sessions and tokenizer and closes the verified files, in that
// order; keeps the switches, the replay folder, the runtime identity, the binding and
// the verifier's counters.
void release_service_state(ServiceState& state);

}  // namespace tamberlin
