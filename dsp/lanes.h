// Short vectors of single precision for the signal and attention kernels. Element-wise * and
// + stay separate operations (the build never contracts them into fused multiply-adds), so
// every lane computes exactly what a scalar loop would. A kernel marked
// TAMBERLIN_KERNEL_CLONES is compiled for AVX2 and for the baseline, and the copy is picked
// once when the program loads.
#pragma once

// The helpers take and return vector values; they are internal and always inlined, so the
// calling convention GCC warns about never applies (this silences the warning in the file
// that includes the header).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tamberlin {

typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
// A ThreadSanitizer build has one copy only: the clones' resolvers would run before the
// sanitizer is set up.
#ifdef TAMBERLIN_NO_KERNEL_CLONES
#define TAMBERLIN_KERNEL_CLONES
#else
#define TAMBERLIN_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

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

}  // namespace tamberlin
