// The install modes: the tool or model pack installed under a data root, with a standard-input
// watcher that cancels on "cancel", and one "installed" line at the end.
#include <optional>

#include "core/json/json.h"
#include "core/json/path_text.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/installer.h"
#include "engine/shell/cancel_watcher.h"
#include "engine/shell/native.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// The installed event is written as one compact JSON line on standard output.
void write_installed_event(json::Value event) { platform::write_stdout_line(json::to_compact(event)); }

}  // namespace

// Reads args[2] as the data root and args[3] as the tool name. An unknown or missing name fails
// with "Unknown audio tool" before any watcher starts or any file is installed. On success it
// writes one line with the members event, tool and directory, in that order.
Result<void> run_install_tool(const Catalogue& catalogue, const Args& args) {
  auto root = argument(args, 2, "data root");
  if (!root) return fail(root.error());
  std::optional<AudioToolKind> kind;
  // The tests are separate ifs rather than else-ifs. The three names differ, so at most one of
  // them sets the kind.
  if (args.size() > 3) {
    if (args[3] == "encoder-small") kind = AudioToolKind::EncoderSmallMusic;
    if (args[3] == "encoder-full") kind = AudioToolKind::EncoderMedium;
    if (args[3] == "musiccoca") kind = AudioToolKind::MusicCoCa;
  }
  if (!kind) return fail("Unknown audio tool");
  CancelFlag flag = new_cancel_flag();
  // The watcher starts before the context is built and the install begins, so a "cancel" line sent
  // at any point during the install reaches the flag.
  spawn_tool_install_watcher(flag);
  ProgressThrottle throttle = new_progress_throttle();
  Result<InstallerContext> context = installer_context(fs::path(*root));
  if (!context) return fail(context.error());
  Result<fs::path> dir = install_audio_tool(catalogue, *context, *kind, flag, throttle);
  if (!dir) return fail(dir.error());
  // A directory that cannot be turned into JSON fails the mode even though the install itself
  // finished, and then no installed line is written.
  Result<json::Value> directory = json::path_value(*dir);
  if (!directory) return fail(directory.error());
  json::Value event = json::Value::object();
  event.push_member("event", json::Value::string("installed"));
  event.push_member("tool", audio_tool_kind_value(*kind));
  event.push_member("directory", std::move(*directory));
  write_installed_event(std::move(event));
  return {};
}

// Has the same shape as run_install_tool, with two model names. The event's members come in the
// order event, directory, model.
Result<void> run_install_model(const Catalogue& catalogue, const Args& args) {
  auto root = argument(args, 2, "data root");
  if (!root) return fail(root.error());
  std::optional<ModelKind> kind;
  if (args.size() > 3) {
    if (args[3] == "small-music") kind = ModelKind::SmallMusic;
    if (args[3] == "medium") kind = ModelKind::Medium;
  }
  if (!kind) return fail("Unknown model");
  CancelFlag flag = new_cancel_flag();
  spawn_model_install_watcher(flag);
  ProgressThrottle throttle = new_progress_throttle();
  Result<InstallerContext> context = installer_context(fs::path(*root));
  if (!context) return fail(context.error());
  Result<fs::path> dir = install_music_model(catalogue, *context, *kind, flag, throttle);
  if (!dir) return fail(dir.error());
  Result<json::Value> directory = json::path_value(*dir);
  if (!directory) return fail(directory.error());
  json::Value event = json::Value::object();
  event.push_member("event", json::Value::string("installed"));
  event.push_member("directory", std::move(*directory));
  event.push_member("model", json::Value::string(std::string(model_kind_name(*kind))));
  write_installed_event(std::move(event));
  return {};
}

}  // namespace tamberlin
