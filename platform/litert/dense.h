// The dense numeric work of our LiteRT layer on Eigen: matrix products and the vectorised
// functions (exp, tanh, logistic, GELU, softmax rows). Built once per instruction set (baseline
// x86-64, AVX2 with FMA, AVX-512) and chosen once from what the processor offers.
#pragma once

#include <cstdint>

namespace tamberlin::litert {

struct DenseKernels {
  // c[m, n] = op(a) * op(b) (+ bias[n] on every row), all packed row-major; op(a) is a [m, k]
  // or, transposed, a [k, m]; op(b) is b [k, n] or, transposed, b [n, k].
  void (*gemm)(const float* a, const float* b, float* c, int64_t m, int64_t k, int64_t n, bool transpose_a,
               bool transpose_b, const float* bias);
  void (*exp)(const float* in, float* out, int64_t count);
  void (*tanh)(const float* in, float* out, int64_t count);
  void (*logistic)(const float* in, float* out, int64_t count);
  // 0.5 x (1 + erf(x / sqrt 2)), and its tanh form 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))).
  void (*gelu)(const float* in, float* out, int64_t count);
  void (*gelu_tanh)(const float* in, float* out, int64_t count);
  // Softmax of beta * x along rows of `depth` values.
  void (*softmax)(const float* in, float* out, int64_t rows, int64_t depth, float beta);
  const char* instruction_set;  // "avx512", "avx2" or "baseline"
};

const DenseKernels& dense();

}  // namespace tamberlin::litert
