/*
 * Sampler arithmetic for the guided render: the time schedule built from the guide strength, the
 * ping-pong update step, the guide/noise blend, seeded Gaussian noise, and the overlapping decoder
 * windows with their frame copies. The noise comes from a 64-bit seed, which is stretched into a
 * ChaCha key. refill produces four 8-round blocks at once into a 64-word buffer, and next_u64
 * takes two words per draw. Box-Muller turns each two draws into a normal pair, and the unused
 * half is held as the spare. The parallel fill places a separate generator at each task's computed
 * stream word, so its output and end state match the sequential fill.
 */
#include "engine/render/math.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace tamberlin {
namespace {

constexpr const char* kStrengthError = "Guide strength must be finite and in0.01...1";
constexpr const char* kLengthMismatch = "Sampler tensor length mismatch";
constexpr const char* kGuideMismatch = "Guide/noise tensor mismatch";
constexpr const char* kWindowCopyError = "Latent window copy outside the latent";

// The schedule's rule: finite, 0.01f <= s <= 1 (NaN fails every comparison).
bool strength_ok(float s) { return std::isfinite(s) && s >= 0.01f && s <= 1.0f; }

// ---- ChaCha ----

constexpr std::array<uint32_t, 4> kSigma = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
// Four double rounds are eight ChaCha rounds, used by refill and by tests that pass this count to
// chacha_block.
constexpr uint32_t kDoubleRounds8 = 4;

// Add, xor and rotate by 16, 12, 8 and 7 bits on four state words in place.
inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

// Four blocks at once, block b in lane b of every state word; the same quarter-rounds as
// chacha_block, which the tests hold this against.
using Lanes = uint32_t __attribute__((vector_size(16)));

// Shift counts used are 16, 12, 8 and 7 only, so neither shift reaches 32.
template <int n>
inline Lanes rotl(Lanes v) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b; d ^= a; d = rotl<16>(d);
  c += d; b ^= c; b = rotl<12>(b);
  a += b; d ^= a; d = rotl<8>(d);
  c += d; b ^= c; b = rotl<7>(b);
}

// Step 4 of the seeded noise: blocks c .. c+3 into the buffer, counter += 4, position 0.
void refill(NoiseGenerator& g) {
  Lanes in[16];
  // Adding a scalar to the zero vector broadcasts it to all four lanes.
  for (int i = 0; i < 4; ++i) in[i] = Lanes{} + kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = Lanes{} + g.key[i];
  // Lane b takes block counter g.counter + b, split into low and high words 12 and 13; the nonce
  // in words 14 and 15 is the same for every lane.
  for (uint32_t b = 0; b < 4; ++b) {
    const uint64_t counter = g.counter + b;
    in[12][b] = static_cast<uint32_t>(counter);
    in[13][b] = static_cast<uint32_t>(counter >> 32);
  }
  in[14] = Lanes{} + static_cast<uint32_t>(g.nonce);
  in[15] = Lanes{} + static_cast<uint32_t>(g.nonce >> 32);
  Lanes w[16];
  std::copy(std::begin(in), std::end(in), std::begin(w));
  // Column rounds then diagonal rounds, exactly as in chacha_block.
  for (uint32_t r = 0; r < kDoubleRounds8; ++r) {
    quarter_round(w[0], w[4], w[8], w[12]);
    quarter_round(w[1], w[5], w[9], w[13]);
    quarter_round(w[2], w[6], w[10], w[14]);
    quarter_round(w[3], w[7], w[11], w[15]);
    quarter_round(w[0], w[5], w[10], w[15]);
    quarter_round(w[1], w[6], w[11], w[12]);
    quarter_round(w[2], w[7], w[8], w[13]);
    quarter_round(w[3], w[4], w[9], w[14]);
  }
  // After the feed-forward add, lanes are transposed so block b fills buffer words 16b to 16b+15.
  for (int j = 0; j < 16; ++j) {
    const Lanes out = w[j] + in[j];
    for (int b = 0; b < 4; ++b) g.buffer[16 * b + j] = out[b];
  }
  g.counter += 4;
  g.index = 0;
}

// Step 7 without the spare: one Box-Muller pair from two draws, cosine half first.
inline void box_muller_pair(NoiseGenerator& g, float& cos_half, float& sin_half) {
  // u1 is strictly between 0 and 1, so the log is finite and r = sqrt(-2 ln u1) is finite.
  const double u1 = uniform_from_draw(next_u64(g));
  const double r = std::sqrt(std::log(u1) * -2.0);
  const double u2 = uniform_from_draw(next_u64(g));
  // The angle is 2π·u2; each pair consumes two 64-bit draws, that is four stream words.
  const double theta = u2 * 6.283185307179586;
  sin_half = static_cast<float>(std::sin(theta) * r);
  cos_half = static_cast<float>(std::cos(theta) * r);
}

// ---- Window plan (n > 64), steps 1 to 7 ----

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Example n = 100: m = 100, count = ceil(84/48) = 2, s = ceil(116/2) = 58, step = 42, and starts
// are 0 and 42. Frame 49 lies 9 from window 0's edge and 8 from window 1's, so window 0 owns
// 0..49. This gives Window{0,58,0,50,0,50} and Window{42,58,50,100,8,58}.
std::vector<Window> plan_long(uint64_t n) {
  constexpr uint64_t kOverlap = 16;
  constexpr uint64_t kHop = kMaxDecoderWindow - kOverlap;  // 48
  // Odd lengths are padded by one frame, for example 101 becomes 102; the copy repeats the last
  // real frame there.
  const uint64_t m = n + (n % 2);                                      // 1
  const uint64_t count = ceil_div(m - kOverlap, kHop);                  // 2
  uint64_t s = ceil_div(m + kOverlap * (count - 1), count);             // 3
  // The window size is kept even, then capped at kMaxDecoderWindow.
  if (s % 2 == 1) s += 1;
  const uint64_t size = std::min(s, kMaxDecoderWindow);
  const uint64_t step = size - kOverlap;                                // 4

  std::vector<uint64_t> starts;                                         // 5
  for (uint64_t start = 0; start < m - size; start += step) starts.push_back(start);
  // The last window always ends exactly at m; it is appended when stepping did not land on m -
  // size.
  if (starts.empty() || starts.back() != m - size) starts.push_back(m - size);

  // 6: each frame goes to the window where it lies farthest from an edge; ties stay with
  // the earlier window. best = distance + 1 so that 0 means "no window yet".
  std::vector<uint64_t> best(m, 0);
  std::vector<uint32_t> owner(m, 0);
  for (size_t w = 0; w < starts.size(); ++w) {
    const uint64_t start = starts[w];
    const uint64_t end = std::min(m, start + size);
    for (uint64_t j = start; j < end; ++j) {
      const uint64_t i = j - start;
      // The distance is one more than the gap to the nearer window edge, so an edge frame has
      // distance 1 and the strict comparison leaves ties with the earlier window.
      const uint64_t distance = std::min(i, size - 1 - i) + 1;
      if (distance > best[j]) {
        best[j] = distance;
        owner[j] = static_cast<uint32_t>(w);
      }
    }
  }

  std::vector<Window> plan;                                             // 7
  plan.reserve(starts.size());
  for (size_t w = 0; w < starts.size(); ++w) {
    const uint64_t start = starts[w];
    const uint64_t end = std::min(m, start + size);
    uint64_t first = end, last = end;
    for (uint64_t j = start; j < end; ++j) {
      if (owner[j] != w) continue;
      if (first == end) first = j;
      last = j;
    }
    // A window that owns no frame is dropped from the plan.
    if (first == end) continue;
    plan.push_back(Window{start, size, first, last + 1, first - start, last + 1 - start});
  }
  return plan;
}

}  // namespace

// ---- Schedule, update step, guide blend ----------------------------------------------------

Result<Schedule> sampler_schedule(float strength) {
  if (!strength_ok(strength)) return fail(kStrengthError);               // 1
  Schedule t{};
  t[0] = strength;                                                       // 2
  for (int i = 1; i <= 7; ++i) {                                         // 3
    // Each product and sum is rounded to float in this order. At strength 1, i = 1: f = 0.875, z =
    // 2 - 7.175 = -5.175, giving t ≈ 1/1.00566 ≈ 0.9944. At i = 7: z = 0.975, giving t ≈ 0.274.
    const float f = static_cast<float>(8 - i) / 8.0f;
    const float a = strength * f;
    const float b = a * 8.2f;
    const float z = 2.0f - b;
    const float e = std::exp(z);  // expf
    const float d = 1.0f + e;
    t[i] = 1.0f / d;
  }
  t[8] = 0.0f;                                                           // 4
  return t;
}

Schedule product_schedule() {
  // Strength 1 passes strength_ok, so the abort branch is not taken.
  auto schedule = sampler_schedule(1.0f);
  if (!schedule) {
    std::fputs("constant sigmaMax is valid\n", stderr);
    std::abort();
  }
  return *schedule;
}

// Non-last step: x becomes (x - v·t_cur)·(1 - t_next) + noise·t_next. Last step: x becomes x -
// v·t_cur, and noise is not read. On the first non-finite element it fails with the earlier
// elements already updated.
Result<void> pingpong_step(std::span<float> x, std::span<const float> v,
                           std::span<const float> noise, float t_cur, float t_next, bool last) {
  if (v.size() != x.size() || (!last && noise.size() != x.size())) return fail(kLengthMismatch);
  const auto non_finite = [](size_t i) {
    return fail("Non-finite sampler latent at index " + std::to_string(i));
  };
  if (last) {
    for (size_t i = 0; i < x.size(); ++i) {
      const float p = v[i] * t_cur;
      x[i] = x[i] - p;
      if (!std::isfinite(x[i])) return non_finite(i);
    }
    return {};
  }
  const float keep = 1.0f - t_next;
  for (size_t i = 0; i < x.size(); ++i) {
    const float p = v[i] * t_cur;
    const float d = x[i] - p;
    const float from_noise = noise[i] * t_next;
    const float from_d = d * keep;
    x[i] = from_noise + from_d;
    if (!std::isfinite(x[i])) return non_finite(i);
  }
  return {};
}

// Example strength 0.25, guide 2, noise -1: -0.25 + 1.5 = 1.25. Empty or mismatched inputs and any
// non-finite value fail before output is built.
Result<std::vector<float>> blend_guide_noise(std::span<const float> guide,
                                             std::span<const float> noise, float strength) {
  if (!strength_ok(strength)) return fail(kStrengthError);                         // 1
  if (guide.empty() || guide.size() != noise.size()) return fail(kGuideMismatch);  // 2
  const auto finite = [](float value) { return std::isfinite(value); };            // 3
  if (!std::all_of(guide.begin(), guide.end(), finite)) return fail(kGuideMismatch);
  if (!std::all_of(noise.begin(), noise.end(), finite)) return fail(kGuideMismatch);
  const float keep = 1.0f - strength;                                              // 4
  std::vector<float> out(guide.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const float from_noise = noise[i] * strength;
    const float from_guide = guide[i] * keep;
    out[i] = from_noise + from_guide;
  }
  return out;
}

// ---- Seeded noise ----------------------------------------------------------------------------

std::array<uint32_t, 8> chacha_key_from_seed(uint64_t seed) {
  constexpr uint64_t kMul = 6364136223846793005ull;   // 0x5851F42D4C957F2D
  constexpr uint64_t kInc = 11634580027462260723ull;  // 0xA17654E46FBE17F3
  std::array<uint32_t, 8> key{};
  uint64_t s = seed;
  for (auto& word : key) {
    // The state advances before each key word; the word is a shifted xor of the state, rotated
    // right by the state's top five bits.
    s = s * kMul + kInc;
    const auto x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    const auto r = static_cast<int>(s >> 59);
    word = std::rotr(x, r);
  }
  return key;
}

// Runs the given number of double rounds on a copy, then adds the input word by word.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input,
                                      unsigned double_rounds) {
  auto w = input;
  for (unsigned r = 0; r < double_rounds; ++r) {
    quarter_round(w[0], w[4], w[8], w[12]);  // column round
    quarter_round(w[1], w[5], w[9], w[13]);
    quarter_round(w[2], w[6], w[10], w[14]);
    quarter_round(w[3], w[7], w[11], w[15]);
    quarter_round(w[0], w[5], w[10], w[15]);  // diagonal round
    quarter_round(w[1], w[6], w[11], w[12]);
    quarter_round(w[2], w[7], w[8], w[13]);
    quarter_round(w[3], w[4], w[9], w[14]);
  }
  for (size_t j = 0; j < 16; ++j) w[j] += input[j];
  return w;
}

NoiseGenerator new_noise_generator(uint64_t seed) {
  NoiseGenerator g;
  // Only the key comes from the seed; every other field keeps NoiseGenerator's defaults.
  g.key = chacha_key_from_seed(seed);
  return g;
}

uint64_t next_u64(NoiseGenerator& g) {
  // Words are paired low then high. At index 63 the draw straddles a refill: the low word is the
  // old buffer's last word and the high word is the new buffer's first, leaving index 1.
  if (g.index <= 62) {
    const uint64_t v = g.buffer[g.index] | (uint64_t{g.buffer[g.index + 1]} << 32);
    g.index += 2;
    return v;
  }
  if (g.index == 63) {
    const uint64_t low = g.buffer[63];
    refill(g);
    g.index = 1;
    return low | (uint64_t{g.buffer[0]} << 32);
  }
  refill(g);
  g.index = 2;
  return g.buffer[0] | (uint64_t{g.buffer[1]} << 32);
}

// Keeps the top 53 bits and adds one half, so the result lies strictly inside (0, 1); for example
// x = 0 gives 2^-54.
double uniform_from_draw(uint64_t x) {
  const double sum = static_cast<double>(x >> 11) + 0.5;
  return sum * 0x1p-53;
}

float next_standard_normal(NoiseGenerator& g) {
  if (g.has_spare) {
    g.has_spare = false;
    return g.spare;
  }
  float cos_half = 0.0f;
  // The sine half is stored as the spare and the cosine half returned, the order the pair fill
  // writes them.
  box_muller_pair(g, cos_half, g.spare);
  g.has_spare = true;
  return cos_half;
}

void fill_standard_normals_into(NoiseGenerator& g, std::span<float> out) {
  size_t i = 0;
  // A waiting spare is used first, so a fill continues the same sequence that single draws would
  // produce.
  if (i < out.size() && g.has_spare) out[i++] = next_standard_normal(g);
  // Whole pairs go straight to the output; the spare is only stored for an odd tail.
  for (; i + 2 <= out.size(); i += 2) box_muller_pair(g, out[i], out[i + 1]);
  if (i < out.size()) out[i] = next_standard_normal(g);
}

namespace {

// The stream position of the next word a generator hands out: blocks come in groups of
// four (64 words) from counter 0, and the buffer holds the group before the counter.
uint64_t stream_word(const NoiseGenerator& g) { return g.counter * 16 + g.index - 64; }

// A generator with the key of `g` whose next word is stream word `word`, in the state
// drawing up to that word one by one would leave (spare aside).
NoiseGenerator generator_at(const NoiseGenerator& g, uint64_t word) {
  NoiseGenerator at;
  at.key = g.key;
  at.nonce = g.nonce;
  // Word 70 gives group 1, index 6: counter 4, refill to blocks 4..7, counter 8, index 6, and
  // stream_word yields 8·16 + 6 - 64 = 70.
  if (word == 0) return at;  // fresh: nothing drawn yet
  uint64_t group = word / 64;
  uint32_t index = uint32_t(word % 64);
  // For word 64, group 0 is rebuilt with index 64, so the next draw refills, just as after
  // sequential use.
  if (index == 0) {  // the group before is used up
    group -= 1;
    index = 64;
  }
  at.counter = group * 4;
  refill(at);
  at.index = index;
  return at;
}

}  // namespace

void fill_standard_normals_parallel(NoiseGenerator& g, std::span<float> out) {
  constexpr size_t kPairsPerTask = 8192;
  size_t i = 0;
  if (i < out.size() && g.has_spare) out[i++] = next_standard_normal(g);
  const size_t pairs = (out.size() - i) / 2;
  // Every pair takes the next four words of the stream, so pair p of this fill starts at a
  // known word: each task draws its pairs from a generator placed there.
  if (pairs < 2 * kPairsPerTask || g.index % 2 != 0) return fill_standard_normals_into(g, out.subspan(i));
  const uint64_t first_word = stream_word(g);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pairs, kPairsPerTask), [&](const tbb::blocked_range<size_t>& r) {
    // Pair p starts at stream word first_word + 4p, so each task needs no state from the others.
    NoiseGenerator local = generator_at(g, first_word + 4 * r.begin());
    for (size_t p = r.begin(); p < r.end(); ++p) box_muller_pair(local, out[i + 2 * p], out[i + 2 * p + 1]);
  });
  const float spare = g.spare;  // not in use (no spare is waiting), kept as the plain fill keeps it
  // g is moved past every pair drawn, matching the state the sequential fill would leave.
  g = generator_at(g, first_word + 4 * pairs);
  g.spare = spare;
  i += 2 * pairs;
  // An odd tail takes one value through next_standard_normal, which leaves its sine half as the
  // spare.
  if (i < out.size()) out[i] = next_standard_normal(g);
}

std::vector<float> fill_standard_normals(NoiseGenerator& g, uint64_t n) {
  std::vector<float> out(n);
  fill_standard_normals_into(g, out);
  return out;
}

// ---- Decoder window plan ---------------------------------------------------------------------

std::vector<Window> plan_decoder_windows(uint64_t n) {
  // Latents of up to kMaxDecoderWindow frames are one window covering every frame.
  if (n <= kMaxDecoderWindow) return {Window{0, n, 0, n, 0, n}};
  return plan_long(n);
}

Result<void> copy_latent_window_frames_into(std::span<const float> latent, uint64_t n, uint64_t start, uint64_t size,
                                           std::vector<float>& out) {
  // The latent is channel-major, with channel c's frames starting at c·n. n = 0 with a nonzero
  // size fails because n - 1 would wrap.
  if (n > latent.size() / kLatentChannels || (n == 0 && size != 0)) return fail(kWindowCopyError);
  out.resize(kLatentChannels * size);
  float* to = out.data();
  for (uint64_t c = 0; c < kLatentChannels; ++c) {
    const float* channel = latent.data() + c * n;
    // Frames past the end repeat the last one: n = 10, start 8, size 4 copies frames 8, 9, 9, 9.
    for (uint64_t f = start; f < start + size; ++f) *to++ = channel[std::min(f, n - 1)];
  }
  return {};
}

Result<std::vector<float>> copy_latent_window_frames(std::span<const float> latent, uint64_t n,
                                                     uint64_t start, uint64_t size) {
  std::vector<float> out;
  if (auto r = copy_latent_window_frames_into(latent, n, start, size, out); !r) return fail(r.error());
  return out;
}

Result<std::vector<float>> copy_latent_window(std::span<const float> latent, uint64_t n,
                                              const Window& window) {
  return copy_latent_window_frames(latent, n, window.start, window.size);
}

}  // namespace tamberlin
