// One window of the windowed latent decoder: which latent frames
// the decoder is fed and which of them the window supplies to the stitched output.
// All counts are latent frames. The JSON form is written by the record writers.
#pragma once

#include <cstdint>

namespace tamberlin {

struct Window {
  uint64_t start = 0;   // first frame fed to the decoder
  uint64_t size = 0;    // number of frames fed: start .. start + size - 1
  uint64_t dst_lo = 0;  // first frame of the whole latent this window supplies
  uint64_t dst_hi = 0;  // one past the last frame it supplies
  uint64_t src_lo = 0;  // dst_lo - start
  uint64_t src_hi = 0;  // dst_hi - start

  friend bool operator==(const Window&, const Window&) = default;
};

}  // namespace tamberlin
