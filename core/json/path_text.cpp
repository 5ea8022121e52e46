/*
 * Takes a path's native string unchanged, refuses it when it is not valid UTF-8, and path_value
 * wraps the accepted text as a JSON string.
 */
#include "core/json/path_text.h"

#include <string_view>

#include "core/utf8.h"

namespace tamberlin::json {

Result<std::string> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
  return text;
}

Result<Value> path_value(const std::filesystem::path& path) {
  auto text = path_text(path);
  if (!text) return fail(text.error());
  return Value::string(std::move(*text));
}

}  // namespace tamberlin::json
