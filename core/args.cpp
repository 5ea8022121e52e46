#include "core/args.h"

namespace tamberlin {

Result<std::string> argument(const Args& args, size_t position, std::string_view display_name) {
  if (position >= args.size()) return fail(std::string(display_name));
  return args[position];
}

Result<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  // Digits are taken from the left; the first problem met is the one reported, so an
  // overflow ends the reading before a bad character further on is seen.
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > max / 10 || value * 10 > max - d) return fail("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

Result<uint64_t> parse_proof_length(std::string_view text) { return parse_unsigned_decimal(text, UINT64_MAX); }

}  // namespace tamberlin
