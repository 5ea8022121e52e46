#include "engine/attention.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tamberlin {
namespace {

// Four lanes of single precision; element-wise * and + stay separate operations
// (the build never contracts them into fused multiply-adds).
typedef float Lanes __attribute__((vector_size(16)));

constexpr uint64_t kWindow = 2 * kAttentionRadius + 1;

inline Lanes load(const float* p) {
  Lanes l;
  __builtin_memcpy(&l, p, sizeof(l));
  return l;
}
inline void store(float* p, Lanes l) { __builtin_memcpy(p, &l, sizeof(l)); }

// The scaled dot product of two 64-value rows: lane i of the partial sums collects the
// products of the indices equal to i modulo 4 in increasing order; the partial sums are
// then added as ((s0 + s1) + s2) + s3 and the total is multiplied by 0.125.
inline float scaled_dot(const float* a, const float* b) {
  Lanes s = {0.0f, 0.0f, 0.0f, 0.0f};
  for (uint64_t i = 0; i < kAttentionHeadWidth; i += 4) {
    Lanes p = load(a + i) * load(b + i);
    s = s + p;
  }
  float total = ((s[0] + s[1]) + s[2]) + s[3];
  return total * 0.125f;
}

// Four scores at once: the same operations per score as scaled_dot, with four independent
// chains so the additions of one score do not wait on another's.
inline void scaled_dot4(const float* a, const float* b0, const float* b1, const float* b2, const float* b3,
                        float* out) {
  Lanes s0 = {0.0f, 0.0f, 0.0f, 0.0f}, s1 = s0, s2 = s0, s3 = s0;
  for (uint64_t i = 0; i < kAttentionHeadWidth; i += 4) {
    const Lanes x = load(a + i);
    Lanes p0 = x * load(b0 + i);
    Lanes p1 = x * load(b1 + i);
    Lanes p2 = x * load(b2 + i);
    Lanes p3 = x * load(b3 + i);
    s0 = s0 + p0;
    s1 = s1 + p1;
    s2 = s2 + p2;
    s3 = s3 + p3;
  }
  out[0] = (((s0[0] + s0[1]) + s0[2]) + s0[3]) * 0.125f;
  out[1] = (((s1[0] + s1[1]) + s1[2]) + s1[3]) * 0.125f;
  out[2] = (((s2[0] + s2[1]) + s2[2]) + s2[3]) * 0.125f;
  out[3] = (((s3[0] + s3[1]) + s3[2]) + s3[3]) * 0.125f;
}

// One output row (b, t): every head, first map added, second map subtracted.
void attend_position(const float* q, const float* k, const float* v, const AttentionShape& shape, uint64_t b,
                     uint64_t t, float* out) {
  const uint64_t T = shape.positions, H = shape.heads, D = kAttentionHeadWidth;
  const uint64_t row_stride = 2 * H * D;  // one position
  const uint64_t lo = t > kAttentionRadius ? t - kAttentionRadius : 0;
  const uint64_t hi = std::min(T, t + kAttentionRadius + 1);
  float scores[kWindow];
  alignas(16) float acc[kAttentionHeadWidth];
  const float* q_pos = q + (b * T + t) * row_stride;
  const float* k_batch = k + b * T * row_stride;
  const float* v_batch = v + b * T * row_stride;
  for (uint64_t h = 0; h < H; ++h) {
    float* out_row = out + h * D;
    for (uint64_t p = 0; p < 2; ++p) {
      const uint64_t r = h + p * H;
      const float weight = p == 0 ? 1.0f : -1.0f;
      const float* q_row = q_pos + r * D;
      // 1. scores over the window
      const float* k_col = k_batch + r * D;
      uint64_t j = lo;
      for (; j + 4 <= hi; j += 4)
        scaled_dot4(q_row, k_col + j * row_stride, k_col + (j + 1) * row_stride, k_col + (j + 2) * row_stride,
                    k_col + (j + 3) * row_stride, scores + (j - lo));
      for (; j < hi; ++j) scores[j - lo] = scaled_dot(q_row, k_col + j * row_stride);
      // 2. the largest score, NaN ignored
      float m = -std::numeric_limits<float>::infinity();
      for (uint64_t j = lo; j < hi; ++j)
        if (scores[j - lo] > m) m = scores[j - lo];
      // 3. exponentials and their sum in window order
      float z = 0.0f;
      for (uint64_t j = lo; j < hi; ++j) {
        scores[j - lo] = std::exp(scores[j - lo] - m);
        z = z + scores[j - lo];
      }
      // 4. weighted sum of the values
      for (uint64_t n = 0; n < D; ++n) acc[n] = 0.0f;
      for (uint64_t j = lo; j < hi; ++j) {
        const float a = scores[j - lo] / z;
        const Lanes av = {a, a, a, a};
        const float* v_row = v_batch + j * row_stride + r * D;
        for (uint64_t n = 0; n < D; n += 4) {
          Lanes prod = load(v_row + n) * av;
          store(acc + n, load(acc + n) + prod);
        }
      }
      // 5. add this map's result with its weight
      const Lanes wv = {weight, weight, weight, weight};
      for (uint64_t n = 0; n < D; n += 4) {
        Lanes prod = load(acc + n) * wv;
        store(out_row + n, load(out_row + n) + prod);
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
  // 4-5. one chunk per (b, t), each writing only its own H * 64 values
  const uint64_t chunk_size = shape.heads * kAttentionHeadWidth;
  std::atomic<bool> finite{true};
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, chunks), [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t c = range.begin(); c != range.end(); ++c) {
      float* out = output.data() + c * chunk_size;
      attend_position(q.data(), k.data(), v.data(), shape, c / shape.positions, c % shape.positions, out);
      for (uint64_t i = 0; i < chunk_size; ++i)
        if (!std::isfinite(out[i])) finite.store(false, std::memory_order_relaxed);
    }
  });
  // 6. every output value finite
  if (!finite.load()) return fail("Non-finite attention result");
  return {};
}

}  // namespace tamberlin
