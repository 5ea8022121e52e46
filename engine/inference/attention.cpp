#include "engine/inference/attention.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/lanes.h"

namespace tamberlin {
namespace {

// Eight lanes of single precision, as two halves of four where scores are concerned: the
// AVX2 copy of the kernel runs eight lanes per instruction, the baseline two instructions of
// four.

constexpr uint64_t kWindow = 2 * kAttentionRadius + 1;
constexpr uint64_t kD = kAttentionHeadWidth;
constexpr uint64_t kWindowPadded = (kWindow + 7) / 8 * 8;

[[gnu::always_inline]] inline Lanes8 join(Lanes4 lo, Lanes4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }

// Scores of two positions at once. Lanes 0..3 of a vector belong to the first position and
// lanes 4..7 to the second; lane i of a half collects the products of the indices equal to i
// modulo 4, in increasing order, so one key row, loaded once into both halves, serves both
// positions. `qq` holds the two query rows interleaved by fours: qq[s] = (q0[4s..4s+3],
// q1[4s..4s+3]). Scores are made for the key rows 0 <= j < count (count rounded up to four;
// the rows past `count` must be readable) and written to scores0[j] and scores1[j].
[[gnu::always_inline]] inline void pair_scores(const Lanes8* qq, const float* k, uint64_t count, float* scores0,
                                               float* scores1) {
  for (uint64_t j = 0; j < count; j += 4) {
    const float* b = k + j * kD;
    Lanes8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (uint64_t s = 0; s < kD / 4; ++s) {
      const Lanes8 x = qq[s];
      const Lanes4 k0 = load4(b + 4 * s), k1 = load4(b + kD + 4 * s), k2 = load4(b + 2 * kD + 4 * s),
                   k3 = load4(b + 3 * kD + 4 * s);
      Lanes8 p0 = x * join(k0, k0);
      Lanes8 p1 = x * join(k1, k1);
      Lanes8 p2 = x * join(k2, k2);
      Lanes8 p3 = x * join(k3, k3);
      a0 = a0 + p0;
      a1 = a1 + p1;
      a2 = a2 + p2;
      a3 = a3 + p3;
    }
    // Transpose each half so that vector i holds partial sum i of the four key rows, then
    // add them as ((s0 + s1) + s2) + s3 lane by lane.
    const Lanes8 u0 = __builtin_shufflevector(a0, a1, 0, 8, 1, 9, 4, 12, 5, 13);
    const Lanes8 u1 = __builtin_shufflevector(a0, a1, 2, 10, 3, 11, 6, 14, 7, 15);
    const Lanes8 u2 = __builtin_shufflevector(a2, a3, 0, 8, 1, 9, 4, 12, 5, 13);
    const Lanes8 u3 = __builtin_shufflevector(a2, a3, 2, 10, 3, 11, 6, 14, 7, 15);
    const Lanes8 s0 = __builtin_shufflevector(u0, u2, 0, 1, 8, 9, 4, 5, 12, 13);
    const Lanes8 s1 = __builtin_shufflevector(u0, u2, 2, 3, 10, 11, 6, 7, 14, 15);
    const Lanes8 s2 = __builtin_shufflevector(u1, u3, 0, 1, 8, 9, 4, 5, 12, 13);
    const Lanes8 s3 = __builtin_shufflevector(u1, u3, 2, 3, 10, 11, 6, 7, 14, 15);
    const Lanes8 eighth = {0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f};
    const Lanes8 total = (((s0 + s1) + s2) + s3) * eighth;
    __builtin_memcpy(scores0 + j, &total, 16);
    __builtin_memcpy(scores1 + j, reinterpret_cast<const char*>(&total) + 16, 16);
  }
}

// Positions computed together: the key and value rows of their joint window are first copied
// next to each other. In the tensors, rows of neighbouring positions lie 2H * 256 bytes apart,
// a multiple of 4 KiB for even H, which maps a whole window onto the same few cache sets.
constexpr uint64_t kTile = 16;
constexpr uint64_t kTileWindow = kWindow + kTile - 1;
// Scores are made four key rows at a time: up to three rows past a pair's joint window (at
// most kWindow + 1 rows) are read and their scores dropped.
constexpr uint64_t kTileRows = kTileWindow + 3;
constexpr uint64_t kScoreRows = (kWindow + 1 + 3) / 4 * 4 + 8;

// Softmax of one position's scores and the weighted sum of its value rows, added to
// `out_row` with `weight`.
[[gnu::always_inline]] inline void attend_one(float* scores, const float* v_win, uint64_t count, float weight,
                                              float* out_row) {
  // 2. the largest score, NaN ignored
  float m = -std::numeric_limits<float>::infinity();
  for (uint64_t j = 0; j < count; ++j)
    if (scores[j] > m) m = scores[j];
  // 3. exponentials, then their sum in window order (apart, so that the calls to exp do not
  // wait for the running sum)
  for (uint64_t j = 0; j < count; ++j) scores[j] = std::exp(scores[j] - m);
  float z = 0.0f;
  for (uint64_t j = 0; j < count; ++j) z = z + scores[j];
  // 4. the weights e_j / Z, eight divisions at once (each is exactly the scalar one), then
  // the weighted sum of the values; the 64 accumulators stay in registers
  const Lanes8 zv = {z, z, z, z, z, z, z, z};
  for (uint64_t j = 0; j < count; j += 8) store8(scores + j, load8(scores + j) / zv);
  Lanes8 acc[kD / 8] = {};
  for (uint64_t j = 0; j < count; ++j) {
    const float a = scores[j];
    const Lanes8 av = {a, a, a, a, a, a, a, a};
    const float* v_row = v_win + j * kD;
#pragma GCC unroll 8
    for (uint64_t n = 0; n < kD / 8; ++n) {
      Lanes8 prod = load8(v_row + 8 * n) * av;
      acc[n] = acc[n] + prod;
    }
  }
  // 5. add this map's result with its weight
  const Lanes8 wv = {weight, weight, weight, weight, weight, weight, weight, weight};
#pragma GCC unroll 8
  for (uint64_t n = 0; n < kD / 8; ++n) {
    Lanes8 prod = acc[n] * wv;
    store8(out_row + 8 * n, load8(out_row + 8 * n) + prod);
  }
}

// The output rows (b, t, h) for t in [t0, t1), t1 - t0 <= kTile: first map added, second map
// subtracted. Each position's arithmetic is exactly that of computing it alone.
TAMBERLIN_KERNEL_CLONES
void attend_tile(const float* q, const float* k, const float* v, const AttentionShape& shape, uint64_t b,
                 uint64_t t0, uint64_t t1, uint64_t h, float* out) {
  const uint64_t T = shape.positions, H = shape.heads;
  const uint64_t row_stride = 2 * H * kD;  // one position
  const uint64_t tile_lo = t0 > kAttentionRadius ? t0 - kAttentionRadius : 0;
  const uint64_t tile_hi = std::min(T, t1 - 1 + kAttentionRadius + 1);
  alignas(32) float k_rows[kTileRows * kD];
  alignas(32) float v_rows[kTileWindow * kD];
  alignas(32) float scores[2][kScoreRows] = {};
  alignas(32) Lanes8 qq[kD / 4];
  // Rows read past the joint window only make scores that are dropped; zeros keep them cheap.
  std::fill(k_rows + (tile_hi - tile_lo) * kD, k_rows + (tile_hi - tile_lo + 3) * kD, 0.0f);
  const float* k_batch = k + b * T * row_stride;
  const float* v_batch = v + b * T * row_stride;
  for (uint64_t p = 0; p < 2; ++p) {
    const uint64_t r = h + p * H;
    const float weight = p == 0 ? 1.0f : -1.0f;
    for (uint64_t j = tile_lo; j < tile_hi; ++j) {
      __builtin_memcpy(k_rows + (j - tile_lo) * kD, k_batch + j * row_stride + r * kD, kD * sizeof(float));
      __builtin_memcpy(v_rows + (j - tile_lo) * kD, v_batch + j * row_stride + r * kD, kD * sizeof(float));
    }
    // Positions in pairs (t, u); a last single position is paired with itself.
    for (uint64_t t = t0; t < t1; t += 2) {
      const uint64_t u = std::min(t + 1, t1 - 1);
      const uint64_t lo_t = t > kAttentionRadius ? t - kAttentionRadius : 0;
      const uint64_t hi_t = std::min(T, t + kAttentionRadius + 1);
      const uint64_t lo_u = u > kAttentionRadius ? u - kAttentionRadius : 0;
      const uint64_t hi_u = std::min(T, u + kAttentionRadius + 1);
      const float* q_t = q + (b * T + t) * row_stride + r * kD;
      const float* q_u = q + (b * T + u) * row_stride + r * kD;
      for (uint64_t s = 0; s < kD / 4; ++s) qq[s] = join(load4(q_t + 4 * s), load4(q_u + 4 * s));
      // 1. scores over the joint window [lo_t, hi_u)
      pair_scores(qq, k_rows + (lo_t - tile_lo) * kD, hi_u - lo_t, scores[0], scores[1]);
      attend_one(scores[0], v_rows + (lo_t - tile_lo) * kD, hi_t - lo_t, weight,
                 out + ((b * T + t) * H + h) * kD);
      if (u != t)
        attend_one(scores[1] + (lo_u - lo_t), v_rows + (lo_u - tile_lo) * kD, hi_u - lo_u, weight,
                   out + ((b * T + u) * H + h) * kD);
    }
  }
}

}  // namespace

Result<void> sliding_window_attention(std::span<const float> q, std::span<const float> k,
                                      std::span<const float> v, AttentionShape shape, std::span<float> output) {
  // 1. shape
  if (shape.batch == 0 || shape.positions == 0 || shape.heads == 0 || shape.width != kAttentionHeadWidth)
    return fail("Unsupported SAME-L attention shape");
  // 2. overflow
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (shape.batch > kMax / shape.positions) return fail("Attention shape overflow");
  const uint64_t chunks = shape.batch * shape.positions;
  if (chunks > kMax / shape.heads || chunks * shape.heads > kMax / 128) return fail("Attention shape overflow");
  // 3. sizes
  const uint64_t n = chunks * shape.heads * 128;
  if (q.size() != n || k.size() != n || v.size() != n || output.size() != n / 2)
    return fail("Attention input size mismatch");
  // 4-5. one chunk per (b, t), each writing only its own H * 64 values; the pool takes them
  // in tiles of neighbouring positions of one batch
  const uint64_t tiles_per_batch = (shape.positions + kTile - 1) / kTile;
  const uint64_t H = shape.heads;
  std::atomic<bool> finite{true};
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, shape.batch * tiles_per_batch * H),
                    [&](const tbb::blocked_range<uint64_t>& range) {
                      for (uint64_t c = range.begin(); c != range.end(); ++c) {
                        const uint64_t h = c % H;
                        const uint64_t tile = c / H;
                        const uint64_t b = tile / tiles_per_batch;
                        const uint64_t t0 = (tile % tiles_per_batch) * kTile;
                        const uint64_t t1 = std::min(shape.positions, t0 + kTile);
                        attend_tile(q.data(), k.data(), v.data(), shape, b, t0, t1, h, output.data());
                        // A value is not finite when all its exponent bits are set.
                        uint32_t bad = 0;
                        for (uint64_t t = t0; t < t1; ++t) {
                          const float* row = output.data() + ((b * shape.positions + t) * H + h) * kAttentionHeadWidth;
                          for (uint64_t n = 0; n < kAttentionHeadWidth; ++n) {
                            uint32_t bits;
                            std::memcpy(&bits, row + n, sizeof(bits));
                            bad |= uint32_t((bits & 0x7f800000u) == 0x7f800000u);
                          }
                        }
                        if (bad) finite.store(false, std::memory_order_relaxed);
                      }
                    });
  // 6. every output value finite
  if (!finite.load()) return fail("Non-finite attention result");
  return {};
}

}  // namespace tamberlin
