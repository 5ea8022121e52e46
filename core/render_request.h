// The render request: what the engine is asked to render from a text prompt. Read from a
// request file's JSON text or from the "request" member of a "render" command; the readers
// check form and types only, the render pipeline judges the values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"
#include "core/model_kind.h"

namespace tamberlin {

struct Request {
  std::string schema;
  ModelKind model = ModelKind::SmallMusic;
  std::optional<std::filesystem::path> model_directory;
  std::string pipeline_id;
  std::string prompt;
  uint64_t seed = 0;
  uint32_t seconds = 0;
  std::filesystem::path output;
  std::filesystem::path receipt;
  std::filesystem::path profile_prefix;
  std::optional<std::filesystem::path> trace_dir;
  bool reference_cpu = false;
  std::optional<std::filesystem::path> conditioning_file;

  friend bool operator==(const Request&, const Request&) = default;
};

// The content of a request file: exactly one JSON value (object, or array of 10 to 13
// values in field order), optionally surrounded by blanks. Errors carry their position.
Result<Request> read_render_request(std::string_view bytes);

// The "request" member of a render command (JSON null when the command has none).
Result<Request> render_request_from_value(const json::Value& value);

}  // namespace tamberlin
