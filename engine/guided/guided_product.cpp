#include "engine/guided/guided_product.h"

namespace tamberlin {

TrackOutcome create_music_from_track_in_service(const Catalogue&, const TrackRequest&, const std::filesystem::path&,
                                                const CancelFlag&, uint64_t) {
  return std::unexpected(
      TrackError{TrackErrorCode::Unsupported, "Creating music from a track isn\u2019t available in this build."});
}

TrackOutcome create_music_from_track(const Catalogue&, const TrackRequest& request, const std::filesystem::path&,
                                     const CancelFlag&, uint64_t, const std::optional<TrackControlSettings>&) {
  if (auto valid = validate_track_request(request); !valid) return std::unexpected(valid.error());
  return std::unexpected(
      TrackError{TrackErrorCode::Unsupported, "Creating music from a track isn\u2019t available in this build."});
}

}  // namespace tamberlin
