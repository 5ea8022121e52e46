// One window of the windowed latent decoder; every count is in latent frames.
#pragma once

#include <cstdint>

namespace tamberlin {

struct Window { uint64_t start = 0, size = 0, dst_lo = 0, dst_hi = 0, src_lo = 0, src_hi = 0; friend bool operator==(const Window&, const Window&) = default; };

}  // namespace tamberlin
