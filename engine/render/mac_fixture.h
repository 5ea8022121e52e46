// Recorded reference runs: the fixture folder of a guided render recorded on the reference
// platform ("guided-receipt-mac.json" and the raw F32 tensors it lists with sizes and
// digests) and its checked tensor reader, which the guided render's noise replay and the
// guided control share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin {

// The fixture's receipt file name.
inline constexpr std::string_view kMacFixtureReceipt = "guided-receipt-mac.json";

// One recorded tensor of `count` values, checked against its "artifacts" entry (size and
// SHA-256) and for finite values.
Result<std::vector<float>> read_mac_artifact(const std::filesystem::path& fixture, const json::Value& receipt,
                                             std::string_view name, uint64_t count);

// "step-noise-0.f32" to "step-noise-6.f32", in step order; the first failure ends it.
Result<std::vector<std::vector<float>>> read_mac_step_noises(const std::filesystem::path& fixture,
                                                             const json::Value& receipt, uint64_t count);

}  // namespace tamberlin
