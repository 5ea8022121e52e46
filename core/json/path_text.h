// Paths as they are written into JSON records: their UTF-8 text, or a refusal when the
// path's bytes are not UTF-8.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin::json {

// The path's text; "path contains invalid UTF-8 characters" when it is not valid UTF-8.
Result<std::string> path_text(const std::filesystem::path& path);
// The same text as a JSON string value.
Result<Value> path_value(const std::filesystem::path& path);

}  // namespace tamberlin::json
