/*
 * Parses the engine's command line and runs the selected mode. engine_main sends install,
 * math-export and decode-proof modes to their handlers, and accepts "--bundle" only with a mode
 * from a fixed list. Every bundle mode first needs a "start" line on standard input. Control modes
 * then go to run_control_mode, "--request" renders one request file, and "--serve" runs a
 * JSON-lines loop. Both render paths use one ServiceState built from the command-line switches.
 * run_and_report turns any failure into one standard-error line and status 1.
 */
#include "engine/shell/native.h"

#include <algorithm>
#include <array>

#include "core/json/record_reader.h"
#include "engine/controls/decode_proof.h"
#include "engine/controls/reference_math.h"
#include "engine/preparation/conversion.h"
#include "engine/render/render.h"
#include "engine/shell/track_command.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

// args[3] must be one of these. args[2] is the bundle folder that renders and track jobs read.
constexpr std::array<std::string_view, 12> kBundleModes = {
    "--serve",
    "--request",
    "--decode-control",
    "--guided-control",
    "--encoder-control",
    "--analysis-control",
    "--analysis-windows-control",
    "--analysis-starters-control",
    "--ort-control",
    "--t5-cache-control",
    "--product-track-control",
    "--external-track-control",
};

// The search starts at index 4, past the program, "--bundle", the folder and the mode. So in
// "--bundle dir --serve --text-cache", only the fourth-index entry can match, and a folder that
// happens to be named like a switch is never counted.
bool has_switch_after_mode(const Args& args, std::string_view name) {
  for (size_t i = 4; i < args.size(); ++i)
    if (args[i] == name) return true;
  return false;
}

json::Value event(std::string_view name) {
  json::Value v = json::Value::object();
  v.set("event", json::Value::string(std::string(name)));
  return v;
}

// This is the first line the service loop writes. It names both schemas and the five track
// operations it accepts.
json::Value service_ready_event() {
  json::Value v = event("service_ready");
  v.set("schema", json::Value::string("tamberlin.native-service/1"));
  v.set("track_schema", json::Value::string("tamberlin.track-service/1"));
  json::Value ops = json::Value::array();
  for (const char* op : {"tempo", "analyze", "match", "encode_guide", "guided_render"})
    ops.push(json::Value::string(op));
  v.set("track_operations", std::move(ops));
  return v;
}

json::Value unknown_command_event() {
  json::Value v = event("error");
  v.set("message", json::Value::string("Unknown native service command"));
  return v;
}

// The "command" text of a line, when the line is an object whose "command" is a string.
const std::string* command_name(const json::Value& line) {
  const json::Value* command = line.find("command");
  if (!command || !command->is_string()) return nullptr;
  return &command->text();
}

// Missing members read as one shared static null, so the returned reference stays valid after the
// call.
const json::Value& member_or_null(const json::Value& line, std::string_view key) {
  static const json::Value null_value;
  const json::Value* member = line.find(key);
  return member ? *member : null_value;
}

// Echoes "request_id" exactly as sent, or null when it is absent, in a ready or error event.
// Neither a parse failure nor a render failure ends the loop.
void handle_render(const Catalogue& catalogue, const Args& args, ServiceState& state, const json::Value& line) {
  json::Value id = member_or_null(line, "request_id");
  auto request = render_request_from_value(member_or_null(line, "request"));
  Result<void> rendered = request ? run_render_command(catalogue, args, state, std::move(*request))
                                  : Result<void>(fail(request.error()));
  if (rendered) {
    json::Value ready = event("ready");
    ready.set("request_id", std::move(id));
    write_service_event(ready);
    return;
  }
  // A failed render releases everything retained, so the next render starts without sessions or
  // verified files.
  release_service_state(state);
  json::Value failed = event("error");
  failed.set("request_id", std::move(id));
  failed.set("message", json::Value::string(rendered.error().to_string()));
  write_service_event(failed);
}

// Runs one track job and writes its final event; fails only when that event cannot be
// turned into text.
Result<void> handle_track(const Catalogue& catalogue, const Args& args, const json::Value& line) {
  // The id is 0 when the request lacks a plain decimal id. Each job gets a fresh cancel flag.
  uint64_t request_id = track_request_id(line);
  CancelFlag cancel = new_cancel_flag();
  auto request = track_request_from_value(member_or_null(line, "request"));
  // A request that cannot be read is answered with the InvalidRequest error "Choose an audio
  // file."
  TrackOutcome outcome = request ? run_track_command(catalogue, request_id, args, cancel, *request)
                                 : TrackOutcome(std::unexpected(audio_file_required_error()));
  // The empty progress body is replaced below by either the outcome or the error.
  TrackEvent final_event{request_id, TrackProgress{}};
  if (outcome)
    final_event.body = std::move(*outcome);
  else
    final_event.body = std::move(outcome.error());
  auto text = track_event_text(final_event);
  // Only a final event that cannot become text ends the service loop; a failed job is still
  // answered normally.
  if (!text) return fail(text.error());
  platform::write_stdout_line(*text);
  return {};
}

// Parse and run failures both become model_preparation_failed with the error's text. On success,
// `command` is dereferenced only after preparation succeeded, which requires the parse to have
// succeeded.
json::Value prepare_model_event(const Catalogue& catalogue, const json::Value& line) {
  auto command = parse_prepare_model(line);
  Result<void> prepared = command ? run_prepare_model(catalogue, *command) : Result<void>(fail(command.error()));
  if (!prepared) {
    json::Value failed = event("model_preparation_failed");
    failed.set("message", json::Value::string(prepared.error().to_string()));
    return failed;
  }
  json::Value done = event("model_prepared");
  // "stage" is echoed as the line sent it, not as the parsed path.
  done.set("stage", member_or_null(line, "stage"));
  done.set("model", model_kind_value(command->model));
  return done;
}

Result<void> configure_service_state(const Args& args, ServiceState& state) {
  // Unlike the other switches, "--replay" is found anywhere in the arguments. A replay switch with
  // no following value fails the mode.
  if (auto at = find_replay_option(args)) {
    auto folder = replay_directory_argument(args, *at);
    if (!folder) return fail(folder.error());
    state.render.replay_dir = std::move(*folder);
  }
  state.render.dml_arena_off = has_dml_arena_off_option(args);
  state.render.text_cache = has_text_cache_option(args);
  state.render.decoder_mac_latent = has_decoder_mac_latent_option(args);
  state.render.legacy_decoder_noise = has_legacy_decoder_noise_option(args);
  return {};
}

Result<void> run_bundle_mode(const Catalogue& catalogue, const Args& args) {
  // The lock is held for the whole mode: the handshake, and then every service line, read through
  // it.
  platform::StdinLock stdin_lock;
  if (auto ok = check_supervisor_handshake(stdin_lock); !ok) return ok;
  // engine_main has already checked that there are at least four arguments, so args[3] exists.
  const std::string& mode = args[3];
  if (mode != "--serve" && mode != "--request") return run_control_mode(catalogue, args);

  // The switches are read before the request file or the first service line.
  ServiceState state = new_service_state();
  if (auto ok = configure_service_state(args, state); !ok) return ok;
  if (mode == "--request") return run_request_file(catalogue, args, state);
  return run_service_loop(catalogue, args, state, stdin_lock);
}

}  // namespace

bool has_dml_arena_off_option(const Args& args) { return has_switch_after_mode(args, "--dml-arena-off"); }
bool has_text_cache_option(const Args& args) { return has_switch_after_mode(args, "--text-cache"); }
bool has_decoder_mac_latent_option(const Args& args) {
  return has_switch_after_mode(args, "--decoder-mac-latent");
}
bool has_legacy_decoder_noise_option(const Args& args) {
  return has_switch_after_mode(args, "--legacy-decoder-noise");
}

std::optional<size_t> find_replay_option(const Args& args) {
  auto it = std::find(args.begin(), args.end(), "--replay");
  if (it == args.end()) return std::nullopt;
  return static_cast<size_t>(it - args.begin());
}

Result<std::filesystem::path> replay_directory_argument(const Args& args, size_t replay_position) {
  // Fails with "Replay directory" when "--replay" is the last argument. For example, position 5
  // with six arguments fails.
  if (replay_position + 1 >= args.size()) return fail("Replay directory");
  return std::filesystem::path(args[replay_position + 1]);
}

// The first standard-input line must be exactly "start". A read error is passed on unchanged; any
// other text, or no line at all, fails.
Result<void> check_supervisor_handshake(const platform::StdinLock& stdin_lock) {
  platform::StdinLine line = platform::read_stdin_line(stdin_lock);
  if (auto* error = std::get_if<Error>(&line)) return fail(*error);
  if (auto* text = std::get_if<std::string>(&line); text && *text == "start") return {};
  return fail("Missing Job Object supervisor handshake");
}

void write_service_event(const json::Value& event) { platform::write_stdout_line(json::to_compact(event)); }

uint64_t track_request_id(const json::Value& command) {
  const json::Value* request = command.find("request");
  if (!request || !request->is_object()) return 0;
  const json::Value* id = request->find("request_id");
  if (!id || !id->is_number()) return 0;
  // The number's text is checked digit by digit. "42" gives 42, while "-1", "1.5" and "1e3" all
  // give 0. Text that parse_proof_length rejects also gives 0.
  const std::string& text = id->text();
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  auto value = parse_proof_length(text);
  return value ? *value : 0;
}

Result<void> run_request_file(const Catalogue& catalogue, const Args& args, ServiceState& state) {
  auto path = argument(args, 4, "request");
  if (!path) return fail(path.error());
  // Opened without blocking and read only when it is a regular file: a FIFO fails at once.
  auto bytes = platform::read_whole_file(*path);
  // The failure message names the path but drops the underlying read error.
  if (!bytes) return fail("Failed to read request file " + *path);
  auto request = read_render_request(*bytes);
  if (!request) return fail(request.error());
  return run_render_command(catalogue, args, state, std::move(*request));
}

Result<void> run_render_command(const Catalogue& catalogue, const Args& args, ServiceState& state, Request request) {
  // The bundle folder is the argument at index 2.
  return run_native_request(catalogue, args.at(2), std::move(request), state.render);
}

Result<PrepareModelCommand> parse_prepare_model(const json::Value& command) {
  PrepareModelCommand out;
  // Both members are required, and each is read by its own reader into `out`.
  const json::FieldSpec fields[] = {
      json::field("stage", true, out.stage, [](const json::Value& v) { return json::read_path(v, json::kParsed); }),
      json::field("model", true, out.model, [](const json::Value& v) { return read_model_kind(v); }),
  };
  if (auto ok = json::read_object_fields(command, json::kParsed, fields); !ok) return fail(ok.error());
  return out;
}

Result<void> run_prepare_model(const Catalogue& catalogue, const PrepareModelCommand& command) {
  CancelFlag cancel = new_cancel_flag();
  return run_model_preparation(catalogue, command.stage, command.model, cancel);
}

Result<void> run_service_loop(const Catalogue& catalogue, const Args& args, ServiceState& state,
                              const platform::StdinLock& stdin_lock) {
  // Each stdin line is one command. End of input releases the state and succeeds. A read error, or
  // a line that is not JSON, ends the loop with that error, which becomes a standard-error line
  // and status 1.
  write_service_event(service_ready_event());
  for (;;) {
    platform::StdinLine read = platform::read_stdin_line(stdin_lock);
    if (std::holds_alternative<platform::EndOfInput>(read)) {
      release_service_state(state);
      return {};
    }
    if (auto* error = std::get_if<Error>(&read)) return fail(*error);
    auto line = json::parse(std::get<std::string>(read));
    if (!line) return fail(line.error());

    const std::string* name = command_name(*line);
    if (!name) {
      write_service_event(unknown_command_event());
    } else if (*name == "track") {
      // Retained render state is released before a track job, so it is not held while the job
      // runs.
      release_service_state(state);
      if (auto ok = handle_track(catalogue, args, *line); !ok) return ok;
    } else if (*name == "render") {
      handle_render(catalogue, args, state, *line);
    } else if (*name == "release") {
      release_service_state(state);
      write_service_event(event("released"));
    } else if (*name == "shutdown") {
      // Shutdown returns without reading any further lines, even if more input is waiting.
      release_service_state(state);
      write_service_event(event("shutdown"));
      return {};
    } else if (*name == "prepare_model") {
      release_service_state(state);
      write_service_event(prepare_model_event(catalogue, *line));
    } else {
      write_service_event(unknown_command_event());
    }
  }
}

// The install, math-export and decode-proof modes are matched on args[1] before the bundle checks,
// and each reads its own arguments. Anything else needs "--bundle", at least four arguments and a
// listed mode, or it fails with the usage text.
Result<void> engine_main(Args args, const Catalogue& catalogue) {
  if (args.size() < 2) return fail(std::string(kUsage));
  const std::string& first = args[1];
  if (first == "--export-math") return run_export_math(catalogue, args);
  if (first == "--decode-proof") return run_decode_proof(catalogue, args);
  if (first == "--install-tool") return run_install_tool(catalogue, args);
  if (first == "--install-model") return run_install_model(catalogue, args);
  if (args.size() < 4 || first != "--bundle" ||
      std::find(kBundleModes.begin(), kBundleModes.end(), args[3]) == kBundleModes.end())
    return fail(std::string(kUsage));
  return run_bundle_mode(catalogue, args);
}

int run_and_report(int argc, char** argv, const Catalogue& catalogue) {
  // A write to a closed output pipe then returns an error instead of killing the process by
  // signal.
  platform::ignore_sigpipe();
  Args args(argv, argv + argc);
  Result<void> outcome = engine_main(std::move(args), catalogue);
  if (outcome) return 0;
  platform::write_stderr_line(outcome.error().to_string());
  return 1;
}

}  // namespace tamberlin
