// UTF-8 checks shared by the readers of standard input, JSON strings and paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlin {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the
// bytes there are not one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_sequence_length(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tamberlin
