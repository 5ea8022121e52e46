/*
 * Runs the float kernels that a compiled graph's steps call. Broadcast arithmetic, strided gather
 * and scatter copies, and reductions all describe their indexing as an IndexPlan. The plan is
 * first simplified by coalesce, then walked row by row by walk. Convolution, fully connected,
 * matmul and softmax hand their arithmetic to dense(). Callers own all memory and must size
 * conv2d's scratch from conv2d_scratch and reduce's double accumulator from ReducePlan::out_count.
 */
#include "platform/litert/kernels.h"

#include "platform/litert/dense.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tamberlin::litert {
namespace {

// Merges neighbouring dimensions that both inputs walk contiguously and drops dimensions of
// one element, so the inner loop runs as long as it can.
void coalesce(IndexPlan& plan) {
  // The result is rebuilt from scratch with only a_offset carried over; dimensions of one element
  // are dropped because they never move either index.
  IndexPlan out;
  out.a_offset = plan.a_offset;
  for (int i = 0; i < plan.rank; ++i) {
    if (plan.dims[i] == 1) continue;
    if (out.rank > 0) {
      int j = out.rank - 1;
      // A dimension folds into the one before it when, for both inputs, the outer stride equals
      // inner stride times inner extent. For example, packed [2,3] with strides [3,1] on both
      // sides becomes dims [6] with stride 1.
      if (out.a_strides[j] == plan.a_strides[i] * plan.dims[i] &&
          out.b_strides[j] == plan.b_strides[i] * plan.dims[i]) {
        out.dims[j] *= plan.dims[i];
        out.a_strides[j] = plan.a_strides[i];
        out.b_strides[j] = plan.b_strides[i];
        continue;
      }
    }
    out.dims[out.rank] = plan.dims[i];
    out.a_strides[out.rank] = plan.a_strides[i];
    out.b_strides[out.rank] = plan.b_strides[i];
    ++out.rank;
  }
  // If every dimension was 1, a single dimension of length 1 is kept, because walk reads
  // dims[rank-1] and needs rank of at least 1.
  if (out.rank == 0) {
    out.rank = 1;
    out.dims[0] = 1;
    out.a_strides[0] = 1;
    out.b_strides[0] = 1;
  }
  plan = out;
}

// Calls row(a_offset, b_offset, out_offset, length, a_stride, b_stride) for every run of the
// innermost dimension of the plan, in row-major order of the output.
template <typename Row>
void walk(const IndexPlan& plan, Row&& row) {
  const int last = plan.rank - 1;
  int64_t counter[kMaxRank] = {};
  int64_t a = plan.a_offset, b = 0, o = 0;
  const int64_t length = plan.dims[last];
  // Works like an odometer. After each row the outer counters advance, and a counter that wraps
  // takes back its full extent from both indices. The output index only grows by length, so the
  // output is always packed row-major.
  for (;;) {
    row(a, b, o, length, plan.a_strides[last], plan.b_strides[last]);
    o += length;
    int d = last - 1;
    for (; d >= 0; --d) {
      a += plan.a_strides[d];
      b += plan.b_strides[d];
      if (++counter[d] < plan.dims[d]) break;
      a -= plan.a_strides[d] * plan.dims[d];
      b -= plan.b_strides[d] * plan.dims[d];
      counter[d] = 0;
    }
    // d below zero means every outer counter wrapped, so all rows are done; a rank-1 plan emits
    // exactly one row.
    if (d < 0) return;
  }
}

template <typename Op>
void binary_rows(const IndexPlan& plan, const float* a, const float* b, float* out, Op op) {
  walk(plan, [&](int64_t ia, int64_t ib, int64_t io, int64_t n, int64_t sa, int64_t sb) {
    const float* pa = a + ia;
    const float* pb = b + ib;
    float* po = out + io;
    // Stride 0 marks a broadcast side, so its single value is hoisted out of the loop; any other
    // stride pair falls to the general indexed loop.
    if (sa == 1 && sb == 1) {
      for (int64_t i = 0; i < n; ++i) po[i] = op(pa[i], pb[i]);
    } else if (sa == 1 && sb == 0) {
      const float y = *pb;
      for (int64_t i = 0; i < n; ++i) po[i] = op(pa[i], y);
    } else if (sa == 0 && sb == 1) {
      const float x = *pa;
      for (int64_t i = 0; i < n; ++i) po[i] = op(x, pb[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) po[i] = op(pa[i * sa], pb[i * sb]);
    }
  });
}

}  // namespace

// No overflow check: an empty shape gives 1 (a scalar) and any zero dimension gives 0.
int64_t element_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Returns nullopt on a negative dimension or when checked_mul reports the product overflowing.
std::optional<int64_t> checked_element_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape)
    if (d < 0 || !checked_mul(n, d, n)) return std::nullopt;
  return n;
}

// Checks that every index the "a" side can reach lies in [0, count). Negative reaches extend lo
// and positive ones extend hi. For example, offset 2, dims [3], stride -1 reaches 0 through 2,
// which fits count 3. The b strides are not checked.
bool plan_within(const IndexPlan& plan, int64_t count) {
  if (plan.rank < 0 || plan.rank > kMaxRank) return false;
  int64_t lo = plan.a_offset, hi = plan.a_offset;
  for (int i = 0; i < plan.rank; ++i) {
    int64_t reach;
    if (plan.dims[i] < 1 || !checked_mul(plan.dims[i] - 1, plan.a_strides[i], reach)) return false;
    int64_t& end = reach < 0 ? lo : hi;
    if (!checked_add(end, reach, end)) return false;
  }
  return lo >= 0 && hi < count;
}

// Row-major strides; strides needs room for shape.size() entries. For example, [2,3,4] gives
// [12,4,1].
void packed_strides(const Shape& shape, int64_t* strides) {
  int64_t s = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= shape[i];
  }
}

// Runs in place over n values, as the fused activation after an operator.
void apply_activation(Activation activation, float* v, int64_t n) {
  switch (activation) {
    case Activation::None: return;
    case Activation::Relu:
      for (int64_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
      return;
    case Activation::ReluN1To1:
      for (int64_t i = 0; i < n; ++i) v[i] = std::min(std::max(v[i], -1.0f), 1.0f);
      return;
    case Activation::Relu6:
      for (int64_t i = 0; i < n; ++i) v[i] = std::min(std::max(v[i], 0.0f), 6.0f);
      return;
    case Activation::Tanh: return dense().tanh(v, v, n);
  }
}

void unary(Unary op, const float* in, float* out, int64_t n) {
  switch (op) {
    case Unary::Square:
      for (int64_t i = 0; i < n; ++i) out[i] = in[i] * in[i];
      return;
    case Unary::Sqrt:
      for (int64_t i = 0; i < n; ++i) out[i] = std::sqrt(in[i]);
      return;
    case Unary::Rsqrt:
      for (int64_t i = 0; i < n; ++i) out[i] = 1.0f / std::sqrt(in[i]);
      return;
    case Unary::Abs:
      for (int64_t i = 0; i < n; ++i) out[i] = std::fabs(in[i]);
      return;
    case Unary::Log:
      for (int64_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
      return;
    case Unary::Exp: return dense().exp(in, out, n);
    case Unary::Tanh: return dense().tanh(in, out, n);
    case Unary::Logistic: return dense().logistic(in, out, n);
    case Unary::Gelu: return dense().gelu(in, out, n);
    case Unary::GeluTanh: return dense().gelu_tanh(in, out, n);
  }
}

// Right-aligns the two shapes NumPy-style. For example, a [2,3] and b [3] give out [2,3], a
// strides [3,1] and b strides [0,1]; these do not coalesce, since 0 differs from 1*3. On false,
// out and plan may already be partly written.
bool broadcast_plan(const Shape& a, const Shape& b, Shape& out, IndexPlan& plan) {
  const size_t rank = std::max(a.size(), b.size());
  if (rank > size_t(kMaxRank)) return false;
  out.assign(rank, 1);
  int64_t sa[kMaxRank] = {}, sb[kMaxRank] = {};
  packed_strides(a, sa);
  packed_strides(b, sb);
  plan = IndexPlan{};
  plan.rank = int(rank);
  for (size_t i = 0; i < rank; ++i) {
    // Right-aligned dimensions; a missing one counts as 1.
    const size_t ia = i + a.size() - rank, ib = i + b.size() - rank;
    // When a dimension is missing, ia wraps around as an unsigned value, but it is only read when
    // has_a is true.
    const bool has_a = i + a.size() >= rank, has_b = i + b.size() >= rank;
    const int64_t da = has_a ? a[ia] : 1, db = has_b ? b[ib] : 1;
    if (da != db && da != 1 && db != 1) return false;
    out[i] = std::max(da, db);
    plan.dims[i] = out[i];
    // A size-1 or missing dimension gets stride 0, so the same element repeats across the
    // broadcast extent.
    plan.a_strides[i] = (has_a && da != 1) ? sa[ia] : 0;
    plan.b_strides[i] = (has_b && db != 1) ? sb[ib] : 0;
  }
  coalesce(plan);
  return true;
}

void binary(Binary op, const IndexPlan& plan, const float* a, const float* b, float* out) {
  switch (op) {
    case Binary::Add: return binary_rows(plan, a, b, out, [](float x, float y) { return x + y; });
    case Binary::Sub: return binary_rows(plan, a, b, out, [](float x, float y) { return x - y; });
    case Binary::Mul: return binary_rows(plan, a, b, out, [](float x, float y) { return x * y; });
    case Binary::Div: return binary_rows(plan, a, b, out, [](float x, float y) { return x / y; });
  }
}

// The "a" side indexes the input and the output is packed. Zeroing b strides lets coalesce merge
// purely by the input's layout, so contiguous stretches become one memcpy.
void gather_copy(const IndexPlan& given, const float* in, float* out) {
  IndexPlan plan = given;
  for (int i = 0; i < plan.rank; ++i) plan.b_strides[i] = 0;
  coalesce(plan);
  walk(plan, [&](int64_t ia, int64_t, int64_t io, int64_t n, int64_t sa, int64_t) {
    if (sa == 1) {
      std::memcpy(out + io, in + ia, size_t(n) * sizeof(float));
    } else {
      for (int64_t i = 0; i < n; ++i) out[io + i] = in[ia + i * sa];
    }
  });
}

// The mirror of gather_copy: reads the packed input and writes through the plan's "a" offsets into
// out.
void scatter_copy(const IndexPlan& given, const float* in, float* out) {
  IndexPlan plan = given;
  for (int i = 0; i < plan.rank; ++i) plan.b_strides[i] = 0;
  coalesce(plan);
  walk(plan, [&](int64_t ia, int64_t, int64_t io, int64_t n, int64_t sa, int64_t) {
    if (sa == 1) {
      std::memcpy(out + ia, in + io, size_t(n) * sizeof(float));
    } else {
      for (int64_t i = 0; i < n; ++i) out[ia + i * sa] = in[io + i];
    }
  });
}

void fully_connected(const float* in, int64_t batch, int64_t depth, const float* weights, const float* bias,
                     int64_t units, float* out) {
  // weights is passed as the transposed second operand, with bias handed to gemm.
  dense().gemm(in, weights, out, batch, depth, units, false, true, bias);
}

void matmul(const float* x, const float* y, float* out, int64_t m, int64_t k, int64_t n, bool adj_x, bool adj_y) {
  dense().gemm(x, y, out, m, k, n, adj_x, adj_y, nullptr);
}

namespace {

// A 1x1 kernel with unit stride, no padding and unchanged spatial size means the NHWC input
// already is the patch matrix, so no scratch is needed.
bool pointwise(const ConvPlan& p) {
  return p.k_h == 1 && p.k_w == 1 && p.stride_h == 1 && p.stride_w == 1 && p.pad_top == 0 && p.pad_left == 0 &&
         p.out_h == p.in_h && p.out_w == p.in_w;
}

}  // namespace

// Scratch holds one image's patch matrix, out_h*out_w rows of k_h*k_w*in_c. For example, a 16x16
// output with a 3x3 kernel over 8 channels needs 256*72 = 18432 floats, reused for each image.
int64_t conv2d_scratch(const ConvPlan& p) {
  if (pointwise(p)) return 0;
  return p.out_h * p.out_w * p.k_h * p.k_w * p.in_c;
}

void conv2d(const ConvPlan& p, const float* in, const float* filter, const float* bias, float* out, float* scratch) {
  const int64_t patch = p.k_h * p.k_w * p.in_c;
  if (pointwise(p)) {
    // Every image is handled in one product whose rows are all batch*in_h*in_w pixels.
    dense().gemm(in, filter, out, p.batch * p.in_h * p.in_w, p.in_c, p.out_c, false, true, bias);
    return;
  }
  const int64_t rows = p.out_h * p.out_w;
  for (int64_t n = 0; n < p.batch; ++n) {
    const float* image = in + n * p.in_h * p.in_w * p.in_c;
    // One row of the patch matrix per output position; padding reads as zero.
    for (int64_t oy = 0; oy < p.out_h; ++oy) {
      for (int64_t ox = 0; ox < p.out_w; ++ox) {
        float* row = scratch + (oy * p.out_w + ox) * patch;
        for (int64_t ky = 0; ky < p.k_h; ++ky) {
          // For example, stride 2, pad_top 1, oy 0 and ky 0 give iy -1, so that tap is
          // zero-filled.
          const int64_t iy = oy * p.stride_h - p.pad_top + ky * p.dilation_h;
          for (int64_t kx = 0; kx < p.k_w; ++kx) {
            const int64_t ix = ox * p.stride_w - p.pad_left + kx * p.dilation_w;
            float* dst = row + (ky * p.k_w + kx) * p.in_c;
            if (iy < 0 || iy >= p.in_h || ix < 0 || ix >= p.in_w) {
              std::fill(dst, dst + p.in_c, 0.0f);
            } else {
              std::memcpy(dst, image + (iy * p.in_w + ix) * p.in_c, size_t(p.in_c) * sizeof(float));
            }
          }
        }
      }
    }
    // This image's product must finish before the next image overwrites the scratch, which the
    // sequential loop guarantees.
    dense().gemm(scratch, filter, out + n * rows * p.out_c, rows, patch, p.out_c, false, true, bias);
  }
}

// Output channel ic*mult+m reads only input channel ic, and the filter is indexed
// [k_h][k_w][out_c]. Out-of-range taps are skipped rather than zero-filled, and a null bias starts
// each sum at zero.
void depthwise_conv2d(const ConvPlan& p, const float* in, const float* filter, const float* bias, float* out) {
  const int64_t mult = p.depth_multiplier;
  for (int64_t n = 0; n < p.batch; ++n) {
    const float* image = in + n * p.in_h * p.in_w * p.in_c;
    for (int64_t oy = 0; oy < p.out_h; ++oy) {
      for (int64_t ox = 0; ox < p.out_w; ++ox) {
        float* dst = out + ((n * p.out_h + oy) * p.out_w + ox) * p.out_c;
        for (int64_t oc = 0; oc < p.out_c; ++oc) dst[oc] = bias ? bias[oc] : 0.0f;
        for (int64_t ky = 0; ky < p.k_h; ++ky) {
          const int64_t iy = oy * p.stride_h - p.pad_top + ky * p.dilation_h;
          if (iy < 0 || iy >= p.in_h) continue;
          for (int64_t kx = 0; kx < p.k_w; ++kx) {
            const int64_t ix = ox * p.stride_w - p.pad_left + kx * p.dilation_w;
            if (ix < 0 || ix >= p.in_w) continue;
            const float* src = image + (iy * p.in_w + ix) * p.in_c;
            const float* w = filter + (ky * p.k_w + kx) * p.out_c;
            for (int64_t ic = 0; ic < p.in_c; ++ic)
              for (int64_t m = 0; m < mult; ++m) dst[ic * mult + m] += src[ic] * w[ic * mult + m];
          }
        }
      }
    }
  }
}

void softmax(const float* in, float* out, int64_t outer, int64_t depth, float beta) {
  dense().softmax(in, out, outer, depth, beta);
}

void l2_normalize(const float* in, float* out, int64_t outer, int64_t depth) {
  for (int64_t r = 0; r < outer; ++r) {
    const float* x = in + r * depth;
    float* y = out + r * depth;
    float sum = 0.0f;
    for (int64_t i = 0; i < depth; ++i) sum += x[i] * x[i];
    // The 1e-6 floor turns an all-zero row into zeros rather than NaN.
    const float norm = std::max(std::sqrt(sum), 1e-6f);
    for (int64_t i = 0; i < depth; ++i) y[i] = x[i] / norm;
  }
}

// reduced needs one entry per input axis. For example, [2,3,4] with axis 1 reduced gives
// input-to-output strides [4,0,1], group 3 and out_count 8.
ReducePlan reduce_plan(const Shape& in_shape, const std::vector<bool>& reduced) {
  ReducePlan plan;
  int64_t stride = 1;
  plan.walk.rank = int(in_shape.size());
  // Output strides of the kept axes, right to left; reduced axes map to stride 0.
  for (size_t i = in_shape.size(); i-- > 0;) {
    plan.walk.dims[i] = in_shape[i];
    if (reduced[i]) {
      plan.walk.a_strides[i] = 0;
      plan.group *= in_shape[i];
    } else {
      plan.walk.a_strides[i] = stride;
      stride *= in_shape[i];
    }
  }
  plan.out_count = stride;
  if (plan.walk.rank == 0) {
    plan.walk.rank = 1;
    plan.walk.dims[0] = 1;
  }
  coalesce(plan.walk);
  return plan;
}

// acc must hold out_count doubles; sums are built in double and converted to float only at the
// end.
void reduce(const ReducePlan& plan, bool mean, const float* in, float* out, double* acc) {
  std::fill(acc, acc + plan.out_count, 0.0);
  // The walk runs over the input: its "a" index is the output element, "out" the input's.
  walk(plan.walk, [&](int64_t io, int64_t, int64_t ii, int64_t n, int64_t so, int64_t) {
    const float* x = in + ii;
    // Stride 0 means the whole run feeds one output element, so it is summed locally and added
    // once.
    if (so == 0) {
      double s = 0;
      for (int64_t i = 0; i < n; ++i) s += x[i];
      acc[io] += s;
    } else {
      for (int64_t i = 0; i < n; ++i) acc[io + i * so] += x[i];
    }
  });
  // For a mean, each sum is divided by group, the number of inputs folded into each output.
  const double scale = mean ? 1.0 / double(plan.group) : 1.0;
  for (int64_t i = 0; i < plan.out_count; ++i) out[i] = float(acc[i] * scale);
}

}  // namespace tamberlin::litert
