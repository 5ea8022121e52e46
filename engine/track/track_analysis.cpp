#include "engine/track/track_analysis.h"

namespace tamberlin {

TrackOutcome run_track_analysis(const Catalogue&, const TrackRequest&, const CancelFlag&, uint64_t) {
  return std::unexpected(TrackError{TrackErrorCode::Unsupported, "Track analysis isn\u2019t available in this build."});
}

}  // namespace tamberlin
