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

// An unsigned decimal of the machine word's width: optional "+", then digits only.
Result<uint64_t> parse_proof_length(std::string_view text);

}  // namespace tamberlin
