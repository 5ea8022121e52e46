// UTF-8 encoding of single code points, shared by the helper's JSON reader and its
// version-resource reader (which decodes UTF-16).
#pragma once

#include <string>

namespace tamberlin::updater {

void append_utf8(std::string& out, char32_t cp);

}  // namespace tamberlin::updater
