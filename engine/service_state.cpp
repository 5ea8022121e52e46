#include "engine/service_state.h"

namespace tamberlin {

ServiceState new_service_state() { return ServiceState{}; }

void release_service_state(ServiceState& state) { (void)state; }

}  // namespace tamberlin
