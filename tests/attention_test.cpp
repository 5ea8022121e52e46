#include "engine/inference/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/support/ort_test_bundle.h"

namespace tamberlin {
namespace {

// The operator written out plainly, one scalar operation at a time, in the documented order.
std::vector<float> scalar_reference(const std::vector<float>& q, const std::vector<float>& k,
                                    const std::vector<float>& v, uint64_t B, uint64_t T, uint64_t H) {
  std::vector<float> out(B * T * H * 64, 0.0f);
  auto at = [&](const std::vector<float>& x, uint64_t b, uint64_t t, uint64_t r, uint64_t n) {
    return x[((b * T + t) * 2 * H + r) * 64 + n];
  };
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t t = 0; t < T; ++t) {
      uint64_t lo = t >= 17 ? t - 17 : 0, hi = std::min(T, t + 18);
      for (uint64_t h = 0; h < H; ++h)
        for (uint64_t p = 0; p < 2; ++p) {
          uint64_t r = h + p * H;
          float weight = p == 0 ? 1.0f : -1.0f;
          std::vector<float> s;
          for (uint64_t j = lo; j < hi; ++j) {
            float part[4] = {0, 0, 0, 0};
            for (uint64_t i = 0; i < 64; ++i) {
              float prod = at(q, b, t, r, i) * at(k, b, j, r, i);
              part[i % 4] = part[i % 4] + prod;
            }
            float total = ((part[0] + part[1]) + part[2]) + part[3];
            s.push_back(total * 0.125f);
          }
          float m = -std::numeric_limits<float>::infinity();
          for (float x : s)
            if (x > m) m = x;
          float z = 0.0f;
          for (float& x : s) {
            x = std::exp(x - m);
            z = z + x;
          }
          float acc[64] = {};
          for (uint64_t j = lo; j < hi; ++j) {
            float a = s[j - lo] / z;
            for (uint64_t n = 0; n < 64; ++n) {
              float prod = at(v, b, j, r, n) * a;
              acc[n] = acc[n] + prod;
            }
          }
          for (uint64_t n = 0; n < 64; ++n) {
            float& o = out[((b * T + t) * H + h) * 64 + n];
            float prod = acc[n] * weight;
            o = o + prod;
          }
        }
    }
  return out;
}

struct Inputs {
  std::vector<float> q, k, v;
};

Inputs make_inputs(uint64_t seed, uint64_t B, uint64_t T, uint64_t H) {
  size_t n = B * T * H * 128;
  auto all = testing::lcg_values(seed, 3 * n);
  return {{all.begin(), all.begin() + n}, {all.begin() + n, all.begin() + 2 * n}, {all.begin() + 2 * n, all.end()}};
}

TEST(SlidingWindowAttention, FollowsTheFixedOperationOrderBitForBit) {
  // T = 1, a window shorter than T, one longer than the window: edges clip on both sides.
  // Positions are computed in groups of sixteen, two at a time, one head per group: T of 9,
  // 17, 45 and 53 leave a short last group, 9, 17 and 53 a last position on its own, and with
  // B = 3 groups never straddle batches. H = 8 puts the rows of neighbouring positions 4 KiB
  // apart, as in the decoder.
  for (auto [B, T, H] : {std::tuple<uint64_t, uint64_t, uint64_t>{1, 1, 1}, {1, 20, 3}, {2, 53, 2}, {3, 9, 1},
                         {1, 45, 8}, {2, 17, 2}, {1, 36, 1}}) {
    Inputs in = make_inputs(B * 1000 + T * 10 + H, B, T, H);
    // The generator's values are multiples of 1/1024, whose products add up exactly in any
    // order; spread them over the whole mantissa so that a changed order shows.
    for (auto* x : {&in.q, &in.k, &in.v})
      for (float& f : *x) f = f * 2.7182817f + 0.0123f;
    std::vector<float> out(B * T * H * 64, 0.0f);
    ASSERT_TRUE(sliding_window_attention(in.q, in.k, in.v, {B, T, H, 64}, out));
    auto expected = scalar_reference(in.q, in.k, in.v, B, T, H);
    ASSERT_EQ(std::memcmp(out.data(), expected.data(), out.size() * 4), 0) << B << " " << T << " " << H;
  }
}

TEST(SlidingWindowAttention, SingleAndMirroredMapsGiveClosedForms) {
  // T = 1: both maps give all weight to the one position: v of map 0 minus v of map 1.
  Inputs one = make_inputs(7, 1, 1, 2);
  std::vector<float> out(2 * 64, 0.0f);
  ASSERT_TRUE(sliding_window_attention(one.q, one.k, one.v, {1, 1, 2, 64}, out));
  for (uint64_t h = 0; h < 2; ++h)
    for (uint64_t n = 0; n < 64; ++n)
      EXPECT_EQ(out[h * 64 + n], one.v[h * 64 + n] - one.v[(2 + h) * 64 + n]);
  // Identical rows for both maps of every head: everything cancels.
  Inputs mirrored = make_inputs(9, 2, 30, 2);
  for (auto* x : {&mirrored.q, &mirrored.k, &mirrored.v})
    for (size_t pos = 0; pos < 2 * 30; ++pos)
      std::memcpy(x->data() + (pos * 4 + 2) * 64, x->data() + pos * 4 * 64, 2 * 64 * 4);
  std::vector<float> zero(2 * 30 * 2 * 64, 1.0f);
  std::fill(zero.begin(), zero.end(), 0.0f);
  ASSERT_TRUE(sliding_window_attention(mirrored.q, mirrored.k, mirrored.v, {2, 30, 2, 64}, zero));
  for (float x : zero) ASSERT_EQ(x, 0.0f);
}

TEST(SlidingWindowAttention, RefusesBadShapesSizesAndNonFiniteResults) {
  std::vector<float> x(2 * 3 * 2 * 128, 0.5f), out(2 * 3 * 2 * 64);
  struct Case {
    AttentionShape shape;
    size_t q_size, out_size;
    const char* error;
  };
  const uint64_t big = uint64_t(1) << 40;
  const Case cases[] = {
      {{0, 3, 2, 64}, x.size(), out.size(), "Unsupported SAME-L attention shape"},
      {{2, 0, 2, 64}, x.size(), out.size(), "Unsupported SAME-L attention shape"},
      {{2, 3, 0, 64}, x.size(), out.size(), "Unsupported SAME-L attention shape"},
      {{2, 3, 2, 32}, x.size(), out.size(), "Unsupported SAME-L attention shape"},
      {{big, big, 1, 64}, x.size(), out.size(), "Attention shape overflow"},
      {{big, 1, big, 64}, x.size(), out.size(), "Attention shape overflow"},
      {{2, 3, 2, 64}, x.size() - 1, out.size(), "Attention input size mismatch"},
      {{2, 3, 2, 64}, x.size(), out.size() + 1, "Attention input size mismatch"},
  };
  for (const auto& c : cases) {
    std::vector<float> q(c.q_size, 0.5f), o(c.out_size);
    auto r = sliding_window_attention(q, x, x, c.shape, o);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  std::vector<float> v = x;
  v[3 * 128 + 5] = std::numeric_limits<float>::infinity();
  auto r = sliding_window_attention(x, x, v, {2, 3, 2, 64}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Non-finite attention result");
}

}  // namespace
}  // namespace tamberlin
