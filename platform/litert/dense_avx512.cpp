// The dense kernels built for AVX-512 (this file alone is compiled with -mavx512f and its
// companions).
#define Eigen TamberlinEigenAvx512
#define TAMBERLIN_DENSE_NAME dense_avx512
#define TAMBERLIN_DENSE_SET "avx512"
#include "platform/litert/dense_eigen.inc"
