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

Result<void> run_render_command(const Catalogue&, const Args&, ServiceState&, const json::Value&) {
  return unavailable("Rendering");
}

Result<void> run_render_file(const Catalogue&, const Args&, ServiceState&, const std::string&) { return unavailable("Rendering"); }

Result<std::string> run_track_line(const Catalogue&, const Args&, uint64_t request_id, const json::Value&) {
  json::Value error = json::Value::object();
  error.set("code", json::Value::string("unsupported"));
  error.set("message", json::Value::string("Track operations are not available in this build."));
  json::Value event = json::Value::object();
  event.set("event", json::Value::string("failed"));
  event.set("request_id", json::Value::unsigned_integer(request_id));
  event.set("error", std::move(error));
  return json::to_compact(event);
}

json::Value run_prepare_model_line(const Catalogue&, const json::Value&) {
  json::Value event = json::Value::object();
  event.set("event", json::Value::string("model_preparation_failed"));
  event.set("message", json::Value::string("Model preparation is not available in this build"));
  return event;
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
