/*
 * Creates an empty service state and releases what it keeps between renders.
 */
#include "engine/service_state.h"

namespace tamberlin {

ServiceState new_service_state() { return ServiceState{}; }

void release_service_state(ServiceState& state) {
  clear_retained_sessions(state.retained_sessions);
  state.retained_tokenizer.reset();
  release_verified_assets(state.verified_assets);
}

}  // namespace tamberlin
