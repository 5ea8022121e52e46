// Commands and modes whose work is not part of this build yet: each answers with a
// plain error after the argument checks that the shell itself makes.
#include "engine/commands.h"
#include "engine/native.h"

namespace tamberlin {
namespace {

std::unexpected<Error> unavailable(std::string what) {
  return fail(what + " is not available in this build");
}

}  // namespace

TrackOutcome run_track_analysis(const Catalogue&, const TrackRequest&, const CancelFlag&, uint64_t) {
  return std::unexpected(TrackError{TrackErrorCode::Unsupported, "Track analysis isn\u2019t available in this build."});
}

TrackOutcome create_music_from_track_in_service(const Catalogue&, const TrackRequest&, const std::filesystem::path&,
                                                const CancelFlag&, uint64_t) {
  return std::unexpected(
      TrackError{TrackErrorCode::Unsupported, "Creating music from a track isn\u2019t available in this build."});
}

Result<void> run_control_mode(const Catalogue&, const Args& args) { return unavailable("The control mode " + args[3]); }

}  // namespace tamberlin
