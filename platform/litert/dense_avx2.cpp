// The dense kernels built for AVX2 with FMA (this file alone is compiled with -mavx2 -mfma).
#define Eigen TamberlinEigenAvx2
#define TAMBERLIN_DENSE_NAME dense_avx2
#define TAMBERLIN_DENSE_SET "avx2"
#include "platform/litert/dense_eigen.inc"
