// Commands and modes whose work is not part of this build yet: each answers with a
// plain error after the argument checks that the shell itself makes.
#include "engine/cancel.h"
#include "engine/cancel_watcher.h"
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

Result<void> run_install_tool(const Catalogue&, const Args& args) {
  auto root = argument(args, 2, "data root");
  if (!root) return fail(root.error());
  if (args.size() < 4 || (args[3] != "encoder-small" && args[3] != "encoder-full" && args[3] != "musiccoca"))
    return fail("Unknown audio tool");
  CancelFlag flag = new_cancel_flag();
  spawn_tool_install_watcher(flag);
  return unavailable("Installing track tools");
}

Result<void> run_install_model(const Catalogue&, const Args& args) {
  auto root = argument(args, 2, "data root");
  if (!root) return fail(root.error());
  if (args.size() < 4 || (args[3] != "small-music" && args[3] != "medium")) return fail("Unknown model");
  CancelFlag flag = new_cancel_flag();
  spawn_model_install_watcher(flag);
  return unavailable("Installing music models");
}

Result<void> run_export_math(const Catalogue&, const Args& args) {
  for (auto [position, name] : {std::pair<size_t, const char*>{2, "bundle"}, {3, "output"}})
    if (auto a = argument(args, position, name); !a) return fail(a.error());
  return unavailable("The reference math export");
}

Result<void> run_decode_proof(const Catalogue&, const Args& args) {
  for (auto [position, name] : {std::pair<size_t, const char*>{2, "bundle"}, {3, "models"}, {4, "length"}})
    if (auto a = argument(args, position, name); !a) return fail(a.error());
  auto length = parse_proof_length(args[4]);
  if (!length) return fail(length.error());
  if (*length < 2 || *length > 64) return fail("Proof length must be 2..64");
  for (auto [position, name] : {std::pair<size_t, const char*>{5, "latent"}, {6, "output"}})
    if (auto a = argument(args, position, name); !a) return fail(a.error());
  return unavailable("The decoder proof");
}

Result<void> run_control_mode(const Catalogue&, const Args& args) { return unavailable("The control mode " + args[3]); }

}  // namespace tamberlin
