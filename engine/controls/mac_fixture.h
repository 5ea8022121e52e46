// Recorded reference runs: the fixture folder of a guided render recorded on the reference
// platform ("guided-receipt-mac.json" and the raw F32 tensors it lists with sizes and
// digests), its checked tensor reader, and the writers of a control's own output files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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

// Creates folder/name new with the values as little-endian F32; a non-finite value fails
// with "Nonfinite control output {name}" before anything is created.
Result<void> write_f32_artifact(const std::filesystem::path& folder, std::string_view name,
                                std::span<const float> values);

// Creates the file new (an existing one fails with the system's error and stays as it was),
// writes every byte and flushes it to the disk.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace tamberlin
