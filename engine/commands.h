// The work behind each service command and engine mode, as the shell calls it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "engine/model.h"
#include "engine/service_state.h"

namespace tamberlin {

using Args = std::vector<std::string>;

// "render": reads `request` as a render request and renders it with the bundle
// folder given after "--bundle".
Result<void> run_render_command(const Catalogue& catalogue, const Args& args, ServiceState& state, const json::Value& request);

// "--request": renders the request file's bytes.
Result<void> run_render_file(const Catalogue& catalogue, const Args& args, ServiceState& state, const std::string& bytes);

// "track": runs the job and returns the text of its final event line; progress lines
// are written while it runs. An error means the final event could not be written.
Result<std::string> run_track_line(const Catalogue& catalogue, const Args& args, uint64_t request_id, const json::Value& command);

// "prepare_model": returns the "model_prepared" or "model_preparation_failed" event.
json::Value run_prepare_model_line(const Catalogue& catalogue, const json::Value& command);

// Modes selected by the first argument, and the control modes of "--bundle".
// Every command and mode is handed the catalogue of pinned files it works with.
Result<void> run_install_tool(const Catalogue& catalogue, const Args& args);
Result<void> run_install_model(const Catalogue& catalogue, const Args& args);
Result<void> run_export_math(const Catalogue& catalogue, const Args& args);
Result<void> run_decode_proof(const Catalogue& catalogue, const Args& args);
Result<void> run_control_mode(const Catalogue& catalogue, const Args& args);

}  // namespace tamberlin
