// What the engine keeps between the commands of one service process: everything a render
// may hand on to the next one, lent to the render pipeline for each "render" command.
#pragma once

#include "engine/render/render_state.h"

namespace tamberlin {

struct ServiceState {
  RenderState render;
};

ServiceState new_service_state();

// Releases what renders retained (sessions, tokenizer, verified files, in that order);
// keeps the switches, the replay folder, the runtime identity, the binding and the
// verifier's counters.
void release_service_state(ServiceState& state);

}  // namespace tamberlin
