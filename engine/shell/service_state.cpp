/*
 * Creates an empty service state and releases its render state on request.
 */
#include "engine/shell/service_state.h"

namespace tamberlin {

ServiceState new_service_state() { return ServiceState{}; }

void release_service_state(ServiceState& state) { release_render_state(state.render); }

}  // namespace tamberlin
