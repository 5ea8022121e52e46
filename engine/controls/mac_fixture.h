// A recorded reference run of a guided render, as a folder: the receipt
// "guided-receipt-mac.json" lists raw F32 tensor files with their sizes and SHA-256 digests,
// and a recorded tensor is read only after its listing, size, digest and values check out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin {

inline constexpr std::string_view kMacReceiptName = "guided-receipt-mac.json";

// The `count` values of the artifact `name` of the parsed receipt. Errors: "Mac artifacts",
// "Missing Mac control artifact", "Mac tensor byte count: {name}", "Mac artifact SHA",
// "Mac tensor SHA mismatch: {name}", "Nonfinite Mac tensor {name}", and the system's own.
Result<std::vector<float>> read_mac_artifact(const std::filesystem::path& fixture, const json::Value& receipt,
                                             std::string_view name, uint64_t count);

}  // namespace tamberlin
