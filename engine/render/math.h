// The numeric core of the diffusion sampler and the windowed decoder, free of any model
// or file: the nine-point schedule, the update step, the
// guide blend, seeded standard normals (ChaCha8 + Box-Muller) and the decoder window plan.
// Every result follows bit for bit from its inputs: F32 and F64 with rounding to nearest,
// no fused multiply-add (the tree builds with -ffp-contract=off).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/window.h"

namespace tamberlin {

// ---- Schedule, update step, guide blend -------------------------------------------------

// t0..t8: the noise level before each of the eight sampler steps and after the last.
using Schedule = std::array<float, 9>;

// The nine values for a strength in [0.01f, 1]; fails with
// "Guide strength must be finite and in0.01...1" for anything else (NaN, ±inf, -0, ...).
Result<Schedule> sampler_schedule(float strength);

// sampler_schedule(1.0f). Cannot fail; should it, the process stops with the fatal message
// "constant sigmaMax is valid".
Schedule product_schedule();

// Updates the latent x in place from the velocity v for one step (t_cur = t_i,
// t_next = t_(i+1)); `last` is the eighth step, whose noise is not read and may be empty.
// Fails with "Sampler tensor length mismatch" before touching x, or with
// "Non-finite sampler latent at index {i}" at the first element that became non-finite
// (elements before i updated, i holds the non-finite value, elements after i untouched).
Result<void> pingpong_step(std::span<float> x, std::span<const float> v,
                           std::span<const float> noise, float t_cur, float t_next, bool last);

// The starting latent of a guided render: noise × w + guide × (1 − w), in a new sequence.
// Fails with the strength message of sampler_schedule, or with
// "Guide/noise tensor mismatch" for empty or unequal inputs or a non-finite input value.
Result<std::vector<float>> blend_guide_noise(std::span<const float> guide,
                                             std::span<const float> noise, float strength);

// ---- Seeded noise ------------------------------------------------------------------------

// One seeded noise source: ChaCha with 8 rounds (64-bit counter, 64-bit nonce = 0), keyed
// by the PCG32 expansion of a 64-bit seed, four blocks buffered at a time. Owned by one
// render and used by one thread at a time.
struct NoiseGenerator {
  std::array<uint32_t, 64> buffer{};  // the last four ChaCha blocks produced
  uint32_t index = 64;                // read position into buffer; 64 means empty
  std::array<uint32_t, 8> key{};
  uint64_t counter = 0;               // block counter of the next refill
  uint64_t nonce = 0;                 // always 0
  bool has_spare = false;
  float spare = 0.0f;                 // sine half of the last Box-Muller pair
};

// The 32-byte ChaCha key (as eight words) from a 64-bit seed through the PCG32 output
// function, the standard `seed_from_u64` expansion.
std::array<uint32_t, 8> chacha_key_from_seed(uint64_t seed);

// The ChaCha block function on a full 16-word input state with the given number of double
// rounds (4 for ChaCha8, 10 for ChaCha20): output word j = permuted word j + input word j.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input,
                                      unsigned double_rounds);

// A fresh generator: empty buffer, counter 0, no spare.
NoiseGenerator new_noise_generator(uint64_t seed);

// One 64-bit draw (low word first), refilling the buffer as the stream requires.
uint64_t next_u64(NoiseGenerator& generator);

// (double(x >> 11) + 0.5) × 2^-53, in (0, 1].
double uniform_from_draw(uint64_t x);

// One standard normal: the stored spare if present, else the cosine half of a new
// Box-Muller pair computed in double precision (the sine half becomes the spare).
float next_standard_normal(NoiseGenerator& generator);

// n successive values of next_standard_normal, in draw order, in one new sequence.
std::vector<float> fill_standard_normals(NoiseGenerator& generator, uint64_t n);

// The same values written into an existing buffer (out.size() of them).
void fill_standard_normals_into(NoiseGenerator& generator, std::span<float> out);

// The same values and the same generator state afterwards as fill_standard_normals_into,
// computed in chunks on the work pool: every Box-Muller pair takes the next four words of
// the ChaCha stream, so a chunk can start its own copy of the generator at its first word.
void fill_standard_normals_parallel(NoiseGenerator& generator, std::span<float> out);

// ---- Decoder window plan -----------------------------------------------------------------

inline constexpr uint64_t kLatentChannels = 256;
inline constexpr uint64_t kMaxDecoderWindow = 64;

// The decoder windows of a latent of n frames, in ascending start; never fails.
// n <= 64: one window {0, n, 0, n, 0, n}. Otherwise equal even sizes, even starts,
// and dst ranges that tile frames 0 .. m (m = n rounded up to even) exactly once.
std::vector<Window> plan_decoder_windows(uint64_t n);

// 256 × size values, channel-major: channel c holds frames start .. start + size - 1 of
// channel c of the latent (256 × n values), a frame at or past n replaced by frame n − 1.
// Fails with "Latent window copy outside the latent" when the latent holds fewer than
// 256 × n values, or n is 0 and size is not.
Result<std::vector<float>> copy_latent_window_frames(std::span<const float> latent, uint64_t n,
                                                     uint64_t start, uint64_t size);

// The same frames written into `out` (resized to 256 × size, its memory reused).
Result<void> copy_latent_window_frames_into(std::span<const float> latent, uint64_t n, uint64_t start, uint64_t size,
                                           std::vector<float>& out);

// copy_latent_window_frames for one planned window.
Result<std::vector<float>> copy_latent_window(std::span<const float> latent, uint64_t n,
                                              const Window& window);

}  // namespace tamberlin
