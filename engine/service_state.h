// What the engine keeps between the commands of one service process: the render
// switches from the command line and what consecutive renders may reuse.
#pragma once

#include <filesystem>
#include <optional>

#include "core/json/json.h"

namespace tamberlin {

struct ServiceState {
  std::optional<std::filesystem::path> replay_dir;
  std::optional<json::Value> runtime_identity;
  bool runtime_bound = false;
  bool dml_arena_off = false;
  bool text_cache = false;
  bool decoder_mac_latent = false;
  bool legacy_decoder_noise = false;
};

ServiceState new_service_state();

// Drops the retained sessions and tokenizer and closes the verified files; keeps the
// switches, the replay folder, the runtime identity, the binding and the counters.
void release_service_state(ServiceState& state);

}  // namespace tamberlin
