/*
 * Formats error chains for printing and builds errors from operating-system codes, prefixed with
 * the strerror text.
 */
#include "update_helper/error.h"

#include <cstdio>
#include <cstring>

namespace tamberlin::updater {

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

Error os_error(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

Error os_handle_error(int code) {
  char hex[16];
  // Only the low 16 bits of the code are kept, so code 5 prints as "0x80070005".
  std::snprintf(hex, sizeof hex, "0x%08X", 0x80070000u | (static_cast<unsigned>(code) & 0xFFFFu));
  return Error(std::string(std::strerror(code)) + " (" + hex + ")");
}

}  // namespace tamberlin::updater
