// engine/shell: the top of the engine. Entry, command line, modes, service loop, track command
// and service state; it includes the subsystems below it and nothing below includes it.
//
// The engine's front door: the command line, the supervisor handshake and the
// JSON-lines service loop, with the exit discipline of one error line and status 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/error.h"
#include "core/json/json.h"
#include "core/model_kind.h"
#include "core/render_request.h"
#include "engine/catalogue/model.h"
#include "engine/shell/service_state.h"
#include "platform/stdio.h"

namespace tamberlin {

inline constexpr std::string_view kUsage =
    "usage: tamberlin-engine --bundle <prepared native directory> --request <request.json>";

bool has_dml_arena_off_option(const Args& args);
bool has_text_cache_option(const Args& args);
bool has_decoder_mac_latent_option(const Args& args);
bool has_legacy_decoder_noise_option(const Args& args);
std::optional<size_t> find_replay_option(const Args& args);
Result<std::filesystem::path> replay_directory_argument(const Args& args, size_t replay_position);

Result<void> check_supervisor_handshake(const platform::StdinLock& stdin_lock);

// Writes one service event as a compact line on standard output.
void write_service_event(const json::Value& event);

// The request id of a "track" command: the request's "request_id" when it is a plain
// unsigned decimal that fits 64 bits, else 0.
uint64_t track_request_id(const json::Value& command);

// The "prepare_model" command's members.
struct PrepareModelCommand {
  std::filesystem::path stage;
  ModelKind model = ModelKind::SmallMusic;
};
Result<PrepareModelCommand> parse_prepare_model(const json::Value& command);
// Prepares the stage folder's model with a cancel flag that nothing sets.
Result<void> run_prepare_model(const Catalogue& catalogue, const PrepareModelCommand& command);

// Hands a render request to the render pipeline with the bundle folder after "--bundle".
Result<void> run_render_command(const Catalogue& catalogue, const Args& args, ServiceState& state, Request request);

Result<void> run_request_file(const Catalogue& catalogue, const Args& args, ServiceState& state);
Result<void> run_service_loop(const Catalogue& catalogue, const Args& args, ServiceState& state,
                              const platform::StdinLock& stdin_lock);

// The install modes and the "--bundle" control modes, each reading its own arguments.
Result<void> run_install_tool(const Catalogue& catalogue, const Args& args);
Result<void> run_install_model(const Catalogue& catalogue, const Args& args);
Result<void> run_control_mode(const Catalogue& catalogue, const Args& args);

// Runs the mode the arguments select with the given catalogue of pinned files.
Result<void> engine_main(Args args, const Catalogue& catalogue);
int run_and_report(int argc, char** argv, const Catalogue& catalogue);

}  // namespace tamberlin
