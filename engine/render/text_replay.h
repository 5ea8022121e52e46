// Text replay fixtures: a folder recorded by a reference run ("meta.json" and raw F32
// tensors) is checked against the request it is meant to serve, and its noise and
// latent tensors are loaded with their sizes, digests and finiteness checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin {

struct TextReplay {
  std::filesystem::path folder;
  json::Value meta;
  uint64_t element_count = 0;  // 256 * L
};

Result<TextReplay> check_text_replay(const std::filesystem::path& folder, std::string_view prompt, uint64_t seed,
                                     uint32_t seconds, uint64_t latent_length);

// "initial-noise.f32", "step-noise-0.f32" .. "step-noise-6.f32" or "final-latent.f32".
Result<std::vector<float>> load_replay_tensor(const TextReplay& replay, std::string_view name);

}  // namespace tamberlin
