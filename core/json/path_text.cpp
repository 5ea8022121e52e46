#include "core/json/path_text.h"

#include <string_view>

namespace tamberlin::json {

namespace {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0xC2 || c > 0xF4 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((b(k) & 0xC0) != 0x80) return false;
    if (c == 0xE0 && b(1) < 0xA0) return false;  // overlong
    if (c == 0xED && b(1) > 0x9F) return false;  // surrogate
    if (c == 0xF0 && b(1) < 0x90) return false;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return false;  // beyond U+10FFFF
    i += n;
  }
  return true;
}

}  // namespace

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
