#include "engine/render/math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tamberlin {

// gtest uses this to print a Window in failed plan comparisons; it sits in the engine's namespace
// so that argument-dependent lookup finds it.
void PrintTo(const Window& w, std::ostream* os) {
  *os << "{" << w.start << ", " << w.size << ", " << w.dst_lo << ", " << w.dst_hi << ", "
      << w.src_lo << ", " << w.src_hi << "}";
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Seven significant digits, the precision the known answers are quoted in.
std::string g7(float v) {
  char buf[32];
  // Widening to double is exact, and %.7g then rounds to seven significant digits, so two floats
  // that differ only past the seventh digit compare equal here.
  std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(v));
  return buf;
}

std::vector<std::string> g7(std::span<const float> values) {
  std::vector<std::string> out;
  for (float v : values) out.push_back(g7(v));
  return out;
}

// ---- Schedule -------------------------------------------------------------------------------

TEST(SamplerSchedule, KnownSchedules) {
  // The product schedule has nine levels, from exactly 1 at index 0 down to exactly 0 at index 8.
  const Schedule product = product_schedule();
  EXPECT_EQ(product[0], 1.0f);
  EXPECT_EQ(product[8], 0.0f);
  EXPECT_EQ(g7(product), (std::vector<std::string>{"1", "0.9943756", "0.9844802", "0.9579123",
                                                   "0.8909032", "0.7455466", "0.5124974",
                                                   "0.273885", "0"}));
  // A strength of 0.5 starts the schedule at 0.5, but the levels are not a plain scaled copy of
  // the product schedule: index 1 (0.83) is above index 0.
  const auto half = sampler_schedule(0.5f);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(g7(*half), (std::vector<std::string>{"0.5", "0.8302641", "0.7455466", "0.6370308",
                                                 "0.5124974", "0.3863929", "0.273885",
                                                 "0.1842973", "0"}));
  // The same product s × f lands on the same value whatever the strength.
  EXPECT_EQ((*half)[2], product[5]);
  EXPECT_EQ((*half)[4], product[6]);
  EXPECT_EQ((*half)[6], product[7]);
}

TEST(SamplerSchedule, StrengthRange) {
  // The test matches this text exactly, including the missing space in "in0.01...1".
  const std::string message = "Guide strength must be finite and in0.01...1";
  const std::vector<float> guide(4, 0.5f), noise(4, 0.25f);
  struct Case { float strength; bool ok; };
  // Both ends, 0.01 and 1, are accepted. The nextafter values are the nearest floats just outside
  // them, zero of either sign and negatives fall below 0.01, and infinities and NaN are refused as
  // not finite.
  const Case cases[] = {
      {0.01f, true}, {1.0f, true}, {0.5f, true},
      {std::nextafter(0.01f, 0.0f), false}, {0.0099f, false}, {1.0001f, false},
      {std::nextafter(1.0f, 2.0f), false}, {-0.0f, false}, {0.0f, false}, {-0.5f, false},
      {kInf, false}, {-kInf, false}, {kNaN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strength);
    const auto schedule = sampler_schedule(c.strength);
    // The blend applies the same strength check and returns the same message, so both functions
    // must accept exactly the same strengths.
    const auto blend = blend_guide_noise(guide, noise, c.strength);
    EXPECT_EQ(schedule.has_value(), c.ok);
    EXPECT_EQ(blend.has_value(), c.ok);
    if (c.ok) {
      // An accepted schedule begins at the strength itself and always ends at 0.
      EXPECT_EQ((*schedule)[0], c.strength);
      EXPECT_EQ((*schedule)[8], 0.0f);
    } else {
      EXPECT_EQ(schedule.error().to_string(), message);
      EXPECT_EQ(blend.error().to_string(), message);
    }
  }
}

// ---- Update step ------------------------------------------------------------------------------

// The step's formula written out one rounding at a time.
float reference_step(float x, float v, float noise, float t_cur, float t_next) {
  // Each volatile store forces the intermediate back to float, so the compiler can neither keep
  // extra precision nor fuse a multiply into an add. The engine's step must round in this same
  // order, x − v·t_cur, then noise·t_next + that·(1 − t_next), to match bit for bit.
  const volatile float p = v * t_cur;
  const volatile float d = x - p;
  const volatile float keep = 1.0f - t_next;
  const volatile float a = noise * t_next;
  const volatile float b = d * keep;
  return a + b;
}

std::vector<float> normals(uint64_t seed, size_t n) {
  // A fresh generator per call makes the same seed always yield the same vector.
  auto g = new_noise_generator(seed);
  return fill_standard_normals(g, n);
}

TEST(PingpongStep, FollowsTheFormulaWithSeparateRoundings) {
  const auto schedule = product_schedule();
  const size_t n = 4096;
  const auto x0 = normals(1, n), v = normals(2, n), noise = normals(3, n);
  // Steps 0 to 6 use the schedule pairs (0,1) to (6,7); the final pair (7,8) has t_next = 0 and
  // takes the last-step path tested below.
  for (int step = 0; step < 7; ++step) {
    auto x = x0;
    ASSERT_TRUE(pingpong_step(x, v, noise, schedule[step], schedule[step + 1], false));
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(x[i], reference_step(x0[i], v[i], noise[i], schedule[step], schedule[step + 1]))
          << "step " << step << " index " << i;
  }
  // Exact small cases: 1.5 − 0.5 × 0.25 = 1.375; then 2 × 0.5 + 1.375 × 0.5.
  std::vector<float> x = {1.5f, -2.0f};
  // The last-step path accepts empty noise; the second element gives −2 − 4 × 0.25 = −3.
  ASSERT_TRUE(pingpong_step(x, std::vector<float>{0.5f, 4.0f}, {}, 0.25f, 0.0f, true));
  EXPECT_EQ(x, (std::vector<float>{1.375f, -3.0f}));
  x = {1.5f};
  ASSERT_TRUE(pingpong_step(x, std::vector<float>{0.5f}, std::vector<float>{2.0f}, 0.25f, 0.5f,
                            false));
  EXPECT_EQ(x, std::vector<float>{1.6875f});
}

TEST(PingpongStep, ZeroNextLevelEqualsLastStep) {
  const auto x0 = normals(10, 1000), v = normals(11, 1000), noise = normals(12, 1000);
  auto with_noise = x0, last = x0;
  // 0.273885 is index 7 of the product schedule. With t_next = 0, finite noise contributes noise ×
  // 0 = 0 and keep is 1, so the general path must equal the last-step path.
  ASSERT_TRUE(pingpong_step(with_noise, v, noise, 0.273885f, 0.0f, false));
  ASSERT_TRUE(pingpong_step(last, v, {}, 0.273885f, 0.0f, true));
  EXPECT_EQ(with_noise, last);
}

TEST(PingpongStep, LengthRules) {
  const std::string message = "Sampler tensor length mismatch";
  const std::vector<float> original = {1, 2, 3, 4};
  struct Case { size_t v_len; size_t noise_len; bool last; bool ok; };
  // Noise must match x in length unless the step is the last, which ignores noise of any length (0
  // or 9). v must always match x.
  const Case cases[] = {
      {4, 4, false, true}, {4, 0, true, true}, {4, 9, true, true},
      {4, 3, false, false}, {4, 0, false, false}, {3, 4, false, false}, {5, 4, true, false},
  };
  for (const auto& c : cases) {
    auto x = original;
    const auto r = pingpong_step(x, std::vector<float>(c.v_len, 1.0f),
                                 std::vector<float>(c.noise_len, 1.0f), 0.5f, 0.25f, c.last);
    EXPECT_EQ(r.has_value(), c.ok) << c.v_len << " " << c.noise_len << " " << c.last;
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), message);
      // A refused call leaves x untouched, so lengths are checked before any element is written.
      EXPECT_EQ(x, original);
    }
  }
  std::vector<float> empty;
  // Empty x with empty v and noise is accepted, since all lengths agree at zero.
  EXPECT_TRUE(pingpong_step(empty, {}, {}, 1.0f, 0.5f, false));
  EXPECT_TRUE(pingpong_step(empty, {}, {}, 1.0f, 0.0f, true));
  EXPECT_TRUE(empty.empty());
}

TEST(PingpongStep, StopsAtTheFirstNonFiniteElement) {
  for (bool last : {true, false}) {
    std::vector<float> x(10, 1.0f), v(10, 2.0f), noise(10, 0.0f);
    // With t_cur = 1 and t_next = 0, every element becomes x − v; for the untouched ones that is 1
    // − 2 = −1.
    x[5] = -3e38f;
    v[5] = 3e38f;  // -3e38 − 3e38 overflows to −infinity
    v[7] = kNaN;   // never reached
    const auto r = pingpong_step(x, v, noise, 1.0f, 0.0f, last);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Non-finite sampler latent at index 5");
    // Elements before the bad one are already updated, the bad one keeps its non-finite result,
    // and those after it are never written.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x[i], -1.0f) << i;
    EXPECT_EQ(x[5], -kInf);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(x[i], 1.0f) << i;
  }
  // Here x and v are finite and only noise[0] is NaN; the NaN reaches the new latent through noise
  // × 0.5, and the message reports it as a latent at index 0.
  std::vector<float> x = {0.0f, 1.0f};
  const auto r = pingpong_step(x, std::vector<float>{0.0f, 0.0f},
                               std::vector<float>{kNaN, 0.0f}, 0.5f, 0.5f, false);
  EXPECT_EQ(r.error().to_string(), "Non-finite sampler latent at index 0");
}

// ---- Guide blend --------------------------------------------------------------------------------

TEST(GuideBlend, MixesNoiseAndGuide) {
  const std::vector<float> guide = {1.0f, -2.0f, 0.5f}, noise = {0.0f, 4.0f, -1.0f};
  // Worked with w = 0.25: 0 × 0.25 + 1 × 0.75 = 0.75, 4 × 0.25 + (−2) × 0.75 = −0.5, and −1 × 0.25
  // + 0.5 × 0.75 = 0.125.
  const auto out = blend_guide_noise(guide, noise, 0.25f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<float>{0.75f, -0.5f, 0.125f}));
  // At w = 1 the guide's weight is 0, so each result is noise + guide × 0, which is the noise
  // exactly.
  EXPECT_EQ(*blend_guide_noise(guide, noise, 1.0f), noise);
  // (1 − w) is rounded once to F32 and both products are rounded before the sum.
  const auto g = normals(20, 2000), n = normals(21, 2000);
  const float w = 0.37f;
  const auto mixed = blend_guide_noise(g, n, w);
  ASSERT_TRUE(mixed.has_value());
  for (size_t i = 0; i < g.size(); ++i) {
    const volatile float keep = 1.0f - w;
    const volatile float a = n[i] * w;
    const volatile float b = g[i] * keep;
    ASSERT_EQ((*mixed)[i], a + b) << i;
  }
}

TEST(GuideBlend, RefusesEmptyUnequalAndNonFiniteInputs) {
  const std::vector<float> ok = {1, 2, 3};
  struct Case { std::vector<float> guide, noise; };
  const Case cases[] = {
      {{}, {}}, {{1, 2}, ok}, {ok, {1, 2, 3, 4}}, {{1, kNaN, 3}, ok}, {{1, 2, -kInf}, ok},
      {ok, {kInf, 2, 3}}, {ok, {1, 2, kNaN}},
  };
  for (const auto& c : cases) {
    const auto r = blend_guide_noise(c.guide, c.noise, 0.5f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Guide/noise tensor mismatch");
  }
}

// ---- ChaCha and seeded normals ------------------------------------------------------------

TEST(ChaCha, BlockFunctionMatchesPublishedChaCha20Vector) {
  // The ChaCha20 block test vector of RFC 8439 (section 2.3.2), run with 10 double rounds:
  // the same block function the generator runs with 4.
  const std::array<uint32_t, 16> input = {
      0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
      0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
      0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // The second argument counts double rounds, so 10 gives the standard 20-round function.
  EXPECT_EQ(chacha_block(input, 10), expected);
}

TEST(SeededNoise, KnownAnswers) {
  // The key words derived from seed 0 are fixed here, so any change to the seed-to-key derivation
  // changes every seeded output.
  EXPECT_EQ(chacha_key_from_seed(0),
            (std::array<uint32_t, 8>{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0,
                                     0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
  auto g = new_noise_generator(0);
  EXPECT_EQ(next_u64(g), 0xb585f767a79a3b6cull);
  EXPECT_EQ(next_u64(g), 0x7746a55fbad8c037ull);

  struct Case { uint64_t seed; std::vector<std::string> first_four; };
  const Case cases[] = {
      {0, {"-0.8102725", "0.1761966", "0.7863013", "0.3122973"}},
      {42, {"0.8327122", "-0.2689724", "-0.9080527", "-0.935396"}},
  };
  // The first four normals of two seeds are pinned to seven digits.
  for (const auto& c : cases) EXPECT_EQ(g7(normals(c.seed, 4)), c.first_four) << c.seed;
}

TEST(SeededNoise, StreamLayoutAndRefills) {
  const uint64_t seed = 41001;
  const auto key = chacha_key_from_seed(seed);
  const auto block = [&](uint64_t counter) {
    // The brace initializer leaves words 4 to 15 at zero; the key fills words 4 to 11 and the
    // counter fills 12 and 13, low half first, so words 14 and 15 stay zero.
    std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    return chacha_block(in, 4);
  };
  // 64-bit draws walk blocks 0..3, then 4..7, low word first.
  auto g = new_noise_generator(seed);
  // A new generator starts with its index at 64, an empty buffer, so the first draw triggers a
  // refill.
  EXPECT_EQ(g.index, 64u);
  // Draw d reads words 2d mod 16 and the next one of block d / 8. For example, d = 9 reads words 2
  // and 3 of block 1. One refill of four blocks serves 32 draws, so 64 draws refill twice and
  // leave the counter at 8.
  for (uint64_t d = 0; d < 64; ++d) {
    const auto b = block(d / 8);
    const size_t w = (2 * d) % 16;
    ASSERT_EQ(next_u64(g), b[w] | (uint64_t{b[w + 1]} << 32)) << d;
  }
  EXPECT_EQ(g.counter, 8u);
  EXPECT_EQ(g.index, 64u);

  // A draw straddling a refill: word 63 low, the new word 0 high.
  auto odd = new_noise_generator(seed);
  next_u64(odd);
  // Forcing the index to 63 makes the next draw take the buffer's last word as its low half, then
  // refill and take the new word 0 as its high half, leaving the index at 1.
  odd.index = 63;
  const uint64_t straddle = next_u64(odd);
  EXPECT_EQ(straddle & 0xffffffffu, block(3)[15]);
  EXPECT_EQ(straddle >> 32, block(4)[0]);
  EXPECT_EQ(odd.index, 1u);
  EXPECT_EQ(odd.counter, 8u);

  // The four blocks of one refill carry their own 64-bit counters across a 2^32 boundary.
  auto high = new_noise_generator(seed);
  // Starting at 0xfffffffe, the refill's blocks use counters 0xfffffffe, 0xffffffff, 0x100000000
  // and 0x100000001, so the carry must reach word 13; the counter then stands at 0x100000002.
  high.counter = 0xfffffffeull;
  next_u64(high);
  for (uint64_t b = 0; b < 4; ++b)
    for (size_t w = 0; w < 16; ++w)
      ASSERT_EQ(high.buffer[16 * b + w], block(0xfffffffeull + b)[w]) << b << " " << w;
  EXPECT_EQ(high.counter, 0x100000002ull);

  // Normals: the 1st pair reads words 0..3, the 16th pair words 60..63, the 17th refills.
  auto n = new_noise_generator(seed);
  // One normal produces a pair from two 64-bit draws (four words) and keeps the second as a spare.
  // 1 + 31 = 32 normals use 16 pairs, exactly the 64 buffered words, and the 33rd normal refills.
  next_standard_normal(n);
  EXPECT_EQ(n.index, 4u);
  EXPECT_EQ(n.counter, 4u);
  fill_standard_normals(n, 31);
  EXPECT_EQ(n.index, 64u);
  EXPECT_EQ(n.counter, 4u);
  next_standard_normal(n);
  EXPECT_EQ(n.index, 4u);
  EXPECT_EQ(n.counter, 8u);
}

TEST(SeededNoise, UniformEnds) {
  // Dropping the low 11 bits keeps 53 bits. All ones maps to exactly 1.0 and zero maps to 2^-54,
  // so every result lies in [2^-54, 1] and never reaches 0.
  EXPECT_EQ(uniform_from_draw(~0ull), 1.0);
  EXPECT_EQ(uniform_from_draw(0), 0x1p-54);
  EXPECT_EQ(uniform_from_draw(0x7ff), 0x1p-54);  // the low 11 bits are dropped
  EXPECT_LT(uniform_from_draw(~0ull - 0x800), 1.0);
}

TEST(SeededNoise, SplitFillsContinueOneSequence) {
  const auto whole = normals(7, 200);
  struct Case { std::vector<uint64_t> parts; };
  // The splits include zero-length fills, odd counts that leave a spare for the next fill, and a
  // part of exactly 64 normals.
  const Case cases[] = {{{5, 7, 188}}, {{1, 1, 1, 197}}, {{0, 64, 33, 103}}, {{199, 1}}};
  for (const auto& c : cases) {
    auto g = new_noise_generator(7);
    std::vector<float> joined;
    for (uint64_t part : c.parts) {
      const auto values = fill_standard_normals(g, part);
      joined.insert(joined.end(), values.begin(), values.end());
    }
    EXPECT_EQ(joined, whole);
  }
  auto one_by_one = new_noise_generator(7);
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(next_standard_normal(one_by_one), whole[i]);
  // The spare of an odd fill is the first value of the next one.
  auto g = new_noise_generator(7);
  // After an odd count of 5, the sixth value of the third pair waits as the spare, and it equals
  // whole[5].
  fill_standard_normals(g, 5);
  EXPECT_TRUE(g.has_spare);
  EXPECT_EQ(g.spare, whole[5]);
}

// Filling in chunks on the work pool gives the values of one fill on this thread, bit for
// bit and in order, and leaves the generator where that fill would: later draws agree.
TEST(SeededNoise, ParallelFillMatchesTheSequentialOne) {
  struct Case {
    const char* name;
    uint64_t drawn_before;  // normals drawn first (odd: a spare is waiting)
    bool lone_draw;         // one 64-bit draw and one normal more
    size_t count;
  } cases[] = {
      {"fresh, one 20-second latent", 0, false, 256 * 216},
      {"fresh, one 120-second latent", 0, false, 256 * 1292},
      {"after a spare, odd count", 5, false, 100001},
      {"after whole pairs, at a refill boundary", 32, false, 65536},
      {"group boundary at the end", 0, false, 2 * 16 * 4096},
      {"after a lone 64-bit draw and a spare", 0, true, 40000},
      {"too small to split", 3, false, 999},
      {"empty", 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseGenerator one = new_noise_generator(0x5eed), chunked = new_noise_generator(0x5eed);
    for (NoiseGenerator* g : {&one, &chunked}) {
      fill_standard_normals(*g, c.drawn_before);
      if (c.lone_draw) {
        next_u64(*g);
        next_standard_normal(*g);
      }
    }
    // The parallel output is prefilled with −7, so any element the fill fails to write shows up as
    // a mismatch.
    std::vector<float> expected(c.count), actual(c.count, -7.0f);
    fill_standard_normals_into(one, expected);
    fill_standard_normals_parallel(chunked, actual);
    // Bit for bit; an empty vector may have no storage at all, so no memcmp over it.
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin(), actual.end(),
                           [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }));
    EXPECT_EQ(chunked.buffer, one.buffer);
    EXPECT_EQ(chunked.index, one.index);
    EXPECT_EQ(chunked.counter, one.counter);
    EXPECT_EQ(chunked.has_spare, one.has_spare);
    // memcmp compares the spare's bits, so a NaN spare or a sign-of-zero difference would also be
    // caught.
    EXPECT_EQ(std::memcmp(&chunked.spare, &one.spare, sizeof(float)), 0);
    // Drawing 77 more normals from both generators checks that the whole state, not just the
    // visible fields, agrees.
    EXPECT_EQ(fill_standard_normals(chunked, 77), fill_standard_normals(one, 77));
  }
}

TEST(SeededNoise, SeedsAreIndependentAndRepeatable) {
  EXPECT_EQ(normals(41001, 64), normals(41001, 64));
  EXPECT_NE(normals(41001, 64), normals(41002, 64));
  // The seed is near the top of the 64-bit range. Over 100,000 draws the mean must lie within 0.02
  // of 0 and the mean square within 0.02 of 1, and every value must be finite.
  const auto many = normals(~0ull - 2, 100000);
  double sum = 0, squares = 0;
  for (float v : many) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    squares += double{v} * v;
  }
  EXPECT_NEAR(sum / many.size(), 0.0, 0.02);
  EXPECT_NEAR(squares / many.size(), 1.0, 0.02);
}

// ---- Decoder window plan ----------------------------------------------------------------------

TEST(DecoderWindows, ReferencePlans) {
  using W = std::vector<Window>;
  // For n = 1292, window k (1 to 24) starts at 48k and owns its inner frames 8 to 56. For example,
  // k = 1 owns frames 56 to 104. The last window starts at 1292 − 64 = 1228.
  std::vector<Window> long_plan = {{0, 64, 0, 56, 0, 56}};
  for (uint64_t k = 1; k <= 24; ++k) long_plan.push_back({48 * k, 64, 48 * k + 8, 48 * k + 56, 8, 56});
  long_plan.push_back({1200, 64, 1208, 1246, 8, 46});
  long_plan.push_back({1228, 64, 1246, 1292, 18, 64});
  struct Case { uint64_t n; std::vector<Window> plan; };
  // Up to 64 frames, a plan is one window of n frames, including a zero-size window when n is 0.
  // At n = 65 the frame count is rounded up to 66 and split into two 42-frame windows, the second
  // starting at 66 − 42 = 24.
  const Case cases[] = {
      {0, W{{0, 0, 0, 0, 0, 0}}},
      {1, W{{0, 1, 0, 1, 0, 1}}},
      {40, W{{0, 40, 0, 40, 0, 40}}},
      {63, W{{0, 63, 0, 63, 0, 63}}},
      {64, W{{0, 64, 0, 64, 0, 64}}},
      {65, W{{0, 42, 0, 33, 0, 33}, {24, 42, 33, 66, 9, 42}}},
      {66, W{{0, 42, 0, 33, 0, 33}, {24, 42, 33, 66, 9, 42}}},
      {67, W{{0, 42, 0, 34, 0, 34}, {26, 42, 34, 68, 8, 42}}},
      {113, W{{0, 50, 0, 42, 0, 42}, {34, 50, 42, 74, 8, 40}, {64, 50, 74, 114, 10, 50}}},
      {216, W{{0, 56, 0, 48, 0, 48}, {40, 56, 48, 88, 8, 48}, {80, 56, 88, 128, 8, 48},
              {120, 56, 128, 168, 8, 48}, {160, 56, 168, 216, 8, 56}}},
      {1292, long_plan},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_decoder_windows(c.n), c.plan) << "n = " << c.n;
}

// Every plan tiles its frames exactly once, each frame owned by the window in which it lies
// farthest from an edge (ties to the earlier window), with the shape the decoder expects.
TEST(DecoderWindows, EveryFrameOwnedOnceByItsDeepestWindow) {
  for (uint64_t n = 0; n <= 4096; ++n) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const auto plan = plan_decoder_windows(n);
    ASSERT_FALSE(plan.empty());
    if (n <= 64) {
      ASSERT_EQ(plan, (std::vector<Window>{{0, n, 0, n, 0, n}}));
      continue;
    }
    // An odd frame count is planned over one extra frame (65 becomes 66), and the last window must
    // end exactly there.
    const uint64_t m = n + n % 2;
    const uint64_t size = plan[0].size;
    ASSERT_EQ(size % 2, 0u);
    ASSERT_GE(size, 42u);
    ASSERT_LE(size, 64u);
    ASSERT_EQ(plan.back().start + size, m);
    uint64_t next = 0;
    for (size_t w = 0; w < plan.size(); ++w) {
      const Window& win = plan[w];
      ASSERT_EQ(win.size, size);
      ASSERT_EQ(win.start % 2, 0u);
      if (w > 0) {
        ASSERT_GT(win.start, plan[w - 1].start);
        // Adjacent windows overlap by at least 16 frames.
        ASSERT_GE(plan[w - 1].start + size - win.start, 16u) << "overlap";
      }
      ASSERT_EQ(win.dst_lo, next);
      ASSERT_LT(win.dst_lo, win.dst_hi);
      ASSERT_LE(win.start, win.dst_lo);
      ASSERT_LE(win.dst_hi, win.start + size);
      ASSERT_EQ(win.src_lo, win.dst_lo - win.start);
      ASSERT_EQ(win.src_hi, win.dst_hi - win.start);
      next = win.dst_hi;
    }
    ASSERT_EQ(next, m);
    // Each frame's owner maximises min(i, size − 1 − i) among the windows that hold it.
    size_t owner = 0;
    for (uint64_t j = 0; j < m; ++j) {
      while (plan[owner].dst_hi <= j) ++owner;
      uint64_t best = 0;
      size_t best_window = plan.size();
      for (size_t w = 0; w < plan.size(); ++w) {
        if (j < plan[w].start || j >= plan[w].start + size) continue;
        const uint64_t i = j - plan[w].start;
        const uint64_t distance = std::min(i, size - 1 - i);
        // The strict > keeps the first window found when two windows are equally deep, which is
        // how ties go to the earlier window.
        if (best_window == plan.size() || distance > best) best = distance, best_window = w;
      }
      ASSERT_EQ(owner, best_window) << "frame " << j;
    }
  }
}

TEST(DecoderWindows, CopyRepeatsTheLastFrame) {
  const uint64_t n = 65;
  // The latent is channel-major, with channel c, frame f at c × n + f; the value c × 1000 + f
  // makes each position identifiable.
  std::vector<float> latent(kLatentChannels * n);
  for (uint64_t c = 0; c < kLatentChannels; ++c)
    for (uint64_t f = 0; f < n; ++f) latent[c * n + f] = static_cast<float>(c * 1000 + f);
  const auto plan = plan_decoder_windows(n);
  // For n = 65, plan[1] covers frames 24 to 65, and frame 65 does not exist, so its slot is filled
  // from frame 64.
  const auto copy = copy_latent_window(latent, n, plan[1]);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(plan[1].start, 24u);
  ASSERT_EQ(copy->size(), kLatentChannels * 42);
  for (uint64_t c = 0; c < kLatentChannels; ++c) {
    for (uint64_t k = 0; k < 42; ++k) {
      const uint64_t frame = std::min<uint64_t>(24 + k, n - 1);
      ASSERT_EQ((*copy)[c * 42 + k], static_cast<float>(c * 1000 + frame)) << c << " " << k;
    }
  }
  // Into a buffer of any earlier size and content: the same values.
  for (std::vector<float> buffer : {std::vector<float>{}, std::vector<float>(kLatentChannels * 64, -1.0f)}) {
    ASSERT_TRUE(copy_latent_window_frames_into(latent, n, plan[1].start, plan[1].size, buffer).has_value());
    EXPECT_EQ(buffer, *copy);
  }
  // The whole latent through a window of its own size comes back unchanged.
  EXPECT_EQ(*copy_latent_window_frames(latent, n, 0, n), latent);
  // A zero-frame latent through a zero-frame window yields an empty copy rather than an error.
  EXPECT_TRUE(copy_latent_window_frames({}, 0, 0, 0)->empty());
}

TEST(DecoderWindows, CopyRefusesAShortLatent) {
  const std::vector<float> latent(kLatentChannels * 10);
  const std::string message = "Latent window copy outside the latent";
  // 10 frames of storage claimed as 11 are refused, as is a non-empty window over an empty latent.
  // A window reaching past the frame count (8 + 4 > 10) is accepted, with its last frames
  // repeated.
  EXPECT_EQ(copy_latent_window_frames(latent, 11, 0, 4).error().to_string(), message);
  EXPECT_EQ(copy_latent_window_frames({}, 0, 0, 1).error().to_string(), message);
  EXPECT_TRUE(copy_latent_window_frames(latent, 10, 8, 4).has_value());
}

}  // namespace
}  // namespace tamberlin
