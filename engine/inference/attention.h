// Differential sliding-window attention of the SAME-L decoder: for every position, the
// attention of the first map minus that of the second, over the positions within 17 of it.
// The floating-point operations run in one fixed order so results match recorded runs.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace tamberlin {

inline constexpr uint64_t kAttentionRadius = 17;
inline constexpr uint64_t kAttentionHeadWidth = 64;

struct AttentionShape {
  uint64_t batch = 0;      // B
  uint64_t positions = 0;  // T
  uint64_t heads = 0;      // H
  uint64_t width = 0;      // D, must be 64
};

// q, k and v are [B, T, 2H, 64] (rows h and H + h feed the two maps of head h); `output` is
// [B, T, H, 64] and is added to, so callers start it at zero. Positions are computed in
// parallel on the process-wide work pool.
Result<void> sliding_window_attention(std::span<const float> q, std::span<const float> k,
                                      std::span<const float> v, AttentionShape shape,
                                      std::span<float> output);

}  // namespace tamberlin
