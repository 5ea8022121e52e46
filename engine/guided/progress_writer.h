// How the stages of a track-creation job report progress: a callback that already knows the
// job's request id (the service's writes a "progress" track event line for each record).
#pragma once

#include <functional>

#include "core/track_event.h"

namespace tamberlin {

using TrackProgressWriter = std::function<void(const TrackProgress&)>;

}  // namespace tamberlin
