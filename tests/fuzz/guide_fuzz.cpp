// Fuzz harness for the guide reader: every input is read as a whole guide file. What the
// reader accepts must hold its invariants, and its latents must come out of a segment of
// every latent. Built by scripts/fuzz.sh with clang's libFuzzer; not part of the regular build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/guided/guide.h"
#include "engine/preparation/half_float.h"

using namespace tamberlin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<LatentGuide> guide = read_latent_guide(std::span(data, size));
  if (!guide) return 0;
  const uint64_t latents = guide->latent_count;
  if (guide->variant > 1) std::abort();
  if (!check_guide_sample_count(guide->sample_count, latents)) std::abort();
  if (guide->latents.size() != latents * kGuideChannels) std::abort();
  // The file holds every latent: the reader never makes more than the bytes it was given.
  if (guide->latents.size() * 2 > size) std::abort();
  for (uint16_t half : guide->latents) {
    if (!f16_is_finite(half)) std::abort();
  }
  Result<std::vector<float>> all = guide_segment(*guide, guide->variant, 0, latents);
  if (!all || all->size() != guide->latents.size()) std::abort();
  for (size_t i = 0; i < all->size(); ++i) {
    if (f32_to_f16((*all)[i]) != guide->latents[i]) std::abort();
  }
  return 0;
}
