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

Result<void> run_control_mode(const Catalogue&, const Args& args) { return unavailable("The control mode " + args[3]); }

}  // namespace tamberlin
