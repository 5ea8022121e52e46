#include "engine/attention.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tamberlin {
namespace {

// Eight lanes of single precision, as two halves of four where scores are concerned.
// Element-wise * and + stay separate operations (the build never contracts them into fused
// multiply-adds), so every lane computes exactly what a scalar loop would. The kernel is
// compiled twice, for AVX2 and for the baseline, and picked once when the program loads: the
// AVX2 copy runs eight lanes per instruction, the baseline two instructions of four.
// The helpers below take and return eight-lane values; they are internal and always inlined,
// so the calling convention GCC warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
#define TAMBERLIN_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))

constexpr uint64_t kWindow = 2 * kAttentionRadius + 1;
constexpr uint64_t kD = kAttentionHeadWidth;

[[gnu::always_inline]] inline Lanes4 load4(const float* p) {
  Lanes4 l;
  __builtin_memcpy(&l, p, sizeof(l));
  return l;
}
[[gnu::always_inline]] inline Lanes8 load8(const float* p) {
  Lanes8 l;
  __builtin_memcpy(&l, p, sizeof(l));
  return l;
}
[[gnu::always_inline]] inline void store8(float* p, const Lanes8& l) { __builtin_memcpy(p, &l, sizeof(l)); }
[[gnu::always_inline]] inline Lanes8 join(Lanes4 lo, Lanes4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }

// Lanes 0..3 and 4..7 of `s` are the four partial sums of two scores: each is added as
// ((s0 + s1) + s2) + s3 and multiplied by 0.125.
[[gnu::always_inline]] inline void finish_pair(const Lanes8& s, float* out) {
  out[0] = (((s[0] + s[1]) + s[2]) + s[3]) * 0.125f;
  out[1] = (((s[4] + s[5]) + s[6]) + s[7]) * 0.125f;
}

// Scaled dot products of the row `q` with the rows at `k` for window positions
// 0 <= j < count (`stride` floats apart), two scores per vector, up to eight at once. Partial
// sum i of a score collects the products of the indices equal to i modulo 4 in increasing
// order.
[[gnu::always_inline]] inline void window_scores(const float* q, const float* k, uint64_t stride, uint64_t count, float* scores) {
  uint64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const float* b = k + j * stride;
    Lanes8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (uint64_t i = 0; i < kD; i += 4) {
      const Lanes4 x4 = load4(q + i);
      const Lanes8 x = join(x4, x4);
      Lanes8 p0 = x * join(load4(b + i), load4(b + stride + i));
      Lanes8 p1 = x * join(load4(b + 2 * stride + i), load4(b + 3 * stride + i));
      Lanes8 p2 = x * join(load4(b + 4 * stride + i), load4(b + 5 * stride + i));
      Lanes8 p3 = x * join(load4(b + 6 * stride + i), load4(b + 7 * stride + i));
      s0 = s0 + p0;
      s1 = s1 + p1;
      s2 = s2 + p2;
      s3 = s3 + p3;
    }
    finish_pair(s0, scores + j);
    finish_pair(s1, scores + j + 2);
    finish_pair(s2, scores + j + 4);
    finish_pair(s3, scores + j + 6);
  }
  for (; j + 2 <= count; j += 2) {
    const float* b = k + j * stride;
    Lanes8 s = {};
    for (uint64_t i = 0; i < kD; i += 4) {
      const Lanes4 x4 = load4(q + i);
      Lanes8 p = join(x4, x4) * join(load4(b + i), load4(b + stride + i));
      s = s + p;
    }
    finish_pair(s, scores + j);
  }
  if (j < count) {
    const float* b = k + j * stride;
    Lanes4 s = {};
    for (uint64_t i = 0; i < kD; i += 4) {
      Lanes4 p = load4(q + i) * load4(b + i);
      s = s + p;
    }
    scores[j] = (((s[0] + s[1]) + s[2]) + s[3]) * 0.125f;
  }
}

// Positions computed together: the key and value rows of their joint window are first copied
// next to each other. In the tensors, rows of neighbouring positions lie 2H * 256 bytes apart,
// a multiple of 4 KiB for even H, which maps a whole window onto the same few cache sets.
constexpr uint64_t kTile = 8;
constexpr uint64_t kTileWindow = kWindow + kTile - 1;

// The output rows (b, t) for t in [t0, t1), t1 - t0 <= kTile: every head, first map added,
// second map subtracted. Each position's arithmetic is exactly that of computing it alone.
TAMBERLIN_KERNEL_CLONES
void attend_tile(const float* q, const float* k, const float* v, const AttentionShape& shape, uint64_t b,
                 uint64_t t0, uint64_t t1, float* out) {
  const uint64_t T = shape.positions, H = shape.heads;
  const uint64_t row_stride = 2 * H * kD;  // one position
  const uint64_t tile_lo = t0 > kAttentionRadius ? t0 - kAttentionRadius : 0;
  const uint64_t tile_hi = std::min(T, t1 - 1 + kAttentionRadius + 1);
  alignas(32) float k_rows[kTileWindow * kD];
  alignas(32) float v_rows[kTileWindow * kD];
  float scores[kWindow];
  const float* k_batch = k + b * T * row_stride;
  const float* v_batch = v + b * T * row_stride;
  for (uint64_t h = 0; h < H; ++h) {
    for (uint64_t p = 0; p < 2; ++p) {
      const uint64_t r = h + p * H;
      const float weight = p == 0 ? 1.0f : -1.0f;
      for (uint64_t j = tile_lo; j < tile_hi; ++j) {
        __builtin_memcpy(k_rows + (j - tile_lo) * kD, k_batch + j * row_stride + r * kD, kD * sizeof(float));
        __builtin_memcpy(v_rows + (j - tile_lo) * kD, v_batch + j * row_stride + r * kD, kD * sizeof(float));
      }
      for (uint64_t t = t0; t < t1; ++t) {
        const uint64_t lo = t > kAttentionRadius ? t - kAttentionRadius : 0;
        const uint64_t hi = std::min(T, t + kAttentionRadius + 1);
        const uint64_t count = hi - lo;
        const float* k_win = k_rows + (lo - tile_lo) * kD;
        const float* v_win = v_rows + (lo - tile_lo) * kD;
        // 1. scores over the window
        window_scores(q + ((b * T + t) * row_stride) + r * kD, k_win, kD, count, scores);
        // 2. the largest score, NaN ignored
        float m = -std::numeric_limits<float>::infinity();
        for (uint64_t j = 0; j < count; ++j)
          if (scores[j] > m) m = scores[j];
        // 3. exponentials and their sum in window order
        float z = 0.0f;
        for (uint64_t j = 0; j < count; ++j) {
          scores[j] = std::exp(scores[j] - m);
          z = z + scores[j];
        }
        // 4. weighted sum of the values; the 64 accumulators stay in registers
        Lanes8 acc[kD / 8] = {};
        for (uint64_t j = 0; j < count; ++j) {
          const float a = scores[j] / z;
          const Lanes8 av = {a, a, a, a, a, a, a, a};
          const float* v_row = v_win + j * kD;
#pragma GCC unroll 8
          for (uint64_t n = 0; n < kD / 8; ++n) {
            Lanes8 prod = load8(v_row + 8 * n) * av;
            acc[n] = acc[n] + prod;
          }
        }
        // 5. add this map's result with its weight
        float* out_row = out + ((b * T + t) * H + h) * kD;
        const Lanes8 wv = {weight, weight, weight, weight, weight, weight, weight, weight};
#pragma GCC unroll 8
        for (uint64_t n = 0; n < kD / 8; ++n) {
          Lanes8 prod = acc[n] * wv;
          store8(out_row + 8 * n, load8(out_row + 8 * n) + prod);
        }
      }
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
  const uint64_t chunk_size = shape.heads * kAttentionHeadWidth;
  const uint64_t tiles_per_batch = (shape.positions + kTile - 1) / kTile;
  std::atomic<bool> finite{true};
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, shape.batch * tiles_per_batch),
                    [&](const tbb::blocked_range<uint64_t>& range) {
                      for (uint64_t c = range.begin(); c != range.end(); ++c) {
                        const uint64_t b = c / tiles_per_batch;
                        const uint64_t t0 = (c % tiles_per_batch) * kTile;
                        const uint64_t t1 = std::min(shape.positions, t0 + kTile);
                        attend_tile(q.data(), k.data(), v.data(), shape, b, t0, t1, output.data());
                        const float* first = output.data() + (b * shape.positions + t0) * chunk_size;
                        const float* last = output.data() + (b * shape.positions + t1) * chunk_size;
                        for (const float* x = first; x != last; ++x)
                          if (!std::isfinite(*x)) finite.store(false, std::memory_order_relaxed);
                      }
                    });
  // 6. every output value finite
  if (!finite.load()) return fail("Non-finite attention result");
  return {};
}

}  // namespace tamberlin
