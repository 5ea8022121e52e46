/*
 * Checks and writes UTF-8: utf8_sequence_length validates one sequence at the start of a view,
 * is_valid_utf8 walks a whole string with it, and append_utf8 encodes one code point.
 */
#include "core/utf8.h"

namespace tamberlin {

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // Leads below 0xC2 cover stray continuation bytes and the overlong two-byte leads 0xC0 and 0xC1;
  // a sequence cut off by the end of s also gives 0.
  if (c < 0xC2 || c > 0xF4 || n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
  return n;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    size_t n = utf8_sequence_length(s);
    // Empty input is valid, and the first bad sequence ends the walk.
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// For example, U+20AC takes the three-byte branch: 0xE0 | 0x2 = 0xE2, 0x80 | 0x02 = 0x82 and 0x80
// | 0x2C = 0xAC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tamberlin
