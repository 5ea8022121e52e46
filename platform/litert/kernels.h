// The CPU kernels of our LiteRT layer: Float32 operators over packed row-major tensors of
// rank 8 at most. The matrix-shaped ones (fully connected, batched products, convolution)
// run on Eigen's products (gemm.h); shapes and index plans are worked out once at compile time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tamberlin::litert {

inline constexpr int kMaxRank = 8;
using Shape = std::vector<int64_t>;

int64_t element_count(const Shape& shape);

// Arithmetic on sizes and offsets that a model file supplies: false when the exact result does
// not fit in 64 bits.
inline bool checked_add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checked_mul(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
// The product of the dimensions, or nothing when one is below 0 or the product overflows.
std::optional<int64_t> checked_element_count(const Shape& shape);

enum class Activation { None, Relu, ReluN1To1, Relu6, Tanh };
void apply_activation(Activation activation, float* values, int64_t count);

enum class Unary { Square, Sqrt, Rsqrt, Abs, Log, Exp, Tanh, Logistic, Gelu, GeluTanh };
void unary(Unary op, const float* in, float* out, int64_t count);

// A walk over the elements of a row-major output of up to eight dimensions that reads one or
// two inputs through their own strides (0 where an input is broadcast).
struct IndexPlan {
  int rank = 0;
  int64_t dims[kMaxRank] = {};
  int64_t a_strides[kMaxRank] = {};
  int64_t b_strides[kMaxRank] = {};
  int64_t a_offset = 0;
};

// Whether every index the plan reaches through a_strides from a_offset lies in [0, count).
bool plan_within(const IndexPlan& plan, int64_t count);

enum class Binary { Add, Sub, Mul, Div };
// Output shape and plan of two operands broadcast against each other (numpy rules); false
// when they cannot be.
bool broadcast_plan(const Shape& a, const Shape& b, Shape& out, IndexPlan& plan);
void binary(Binary op, const IndexPlan& plan, const float* a, const float* b, float* out);

// Copies the elements that `plan` reaches in `in` (through a_strides from a_offset) to the
// packed `out`: transposes, slices and strided slices.
void gather_copy(const IndexPlan& plan, const float* in, float* out);

// The reverse: writes the packed `in` to the places of `out` that `plan` reaches (pads).
void scatter_copy(const IndexPlan& plan, const float* in, float* out);

// Strides of a packed row-major shape.
void packed_strides(const Shape& shape, int64_t* strides);

// out[b, o] = sum_i in[b, i] * weights[o, i] + bias[o].
void fully_connected(const float* in, int64_t batch, int64_t depth, const float* weights, const float* bias,
                     int64_t units, float* out);

// One product of a batch: x is [m, k] (or [k, m] when adj_x), y is [k, n] (or [n, k] when
// adj_y), out is [m, n].
void matmul(const float* x, const float* y, float* out, int64_t m, int64_t k, int64_t n, bool adj_x, bool adj_y);

struct ConvPlan {
  int64_t batch = 0, in_h = 0, in_w = 0, in_c = 0;
  int64_t out_h = 0, out_w = 0, out_c = 0;
  int64_t k_h = 0, k_w = 0;
  int64_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
  int64_t pad_top = 0, pad_left = 0;
  int64_t depth_multiplier = 1;  // depthwise only
};
// Scratch floats the convolution needs (its patch matrix); 0 when it reads the input in place.
int64_t conv2d_scratch(const ConvPlan& plan);
// NHWC input, filter [out_c, k_h, k_w, in_c], optional bias [out_c].
void conv2d(const ConvPlan& plan, const float* in, const float* filter, const float* bias, float* out, float* scratch);
// NHWC input, filter [1, k_h, k_w, in_c * depth_multiplier], optional bias.
void depthwise_conv2d(const ConvPlan& plan, const float* in, const float* filter, const float* bias, float* out);

// Softmax of beta * x along the last axis of `outer` rows of `depth` values.
void softmax(const float* in, float* out, int64_t outer, int64_t depth, float beta);
// x / max(sqrt(sum x^2), 1e-6) along the last axis.
void l2_normalize(const float* in, float* out, int64_t outer, int64_t depth);

// Sums (or means) over the axes that `reduced` marks; `in_shape` is the input's shape and
// the output is the input with those axes dropped (or kept as 1), in row-major order.
struct ReducePlan {
  IndexPlan walk;         // over the input; a_strides map it to the output index
  int64_t out_count = 0;
  int64_t group = 1;      // input elements per output element
};
ReducePlan reduce_plan(const Shape& in_shape, const std::vector<bool>& reduced);
void reduce(const ReducePlan& plan, bool mean, const float* in, float* out, double* scratch);

}  // namespace tamberlin::litert
