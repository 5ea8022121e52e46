// The engine's command line as the modes read it: arguments by position, each missing one
// failing with its display name, and the plain unsigned decimals some modes take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamberlin {

using Args = std::vector<std::string>;

// The argument at `position`, or an error whose whole text is its display name.
Result<std::string> argument(const Args& args, size_t position, std::string_view display_name);

// An unsigned decimal no greater than `max`: optional "+", then digits only. Digits are read
// from the left and the first problem met is the one reported: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type".
Result<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max);

// An unsigned decimal of the machine word's width.
Result<uint64_t> parse_proof_length(std::string_view text);

}  // namespace tamberlin
