// The baseline build of the dense kernels, and the choice among the builds.
#define TAMBERLIN_DENSE_NAME dense_baseline
#define TAMBERLIN_DENSE_SET "baseline"
#include "platform/litert/dense_eigen.inc"

#include <cstdlib>
#include <string_view>

namespace tamberlin::litert {

extern const DenseKernels dense_avx2;
extern const DenseKernels dense_avx512;

// The widest build the processor runs, no wider than TAMBERLIN_LITERT_INSTRUCTIONS names
// ("baseline", "avx2" or "avx512") when that test hook is set.
const DenseKernels& dense() {
  static const DenseKernels& chosen = []() -> const DenseKernels& {
    __builtin_cpu_init();
    const char* cap = std::getenv("TAMBERLIN_LITERT_INSTRUCTIONS");
    const std::string_view limit = cap ? cap : "avx512";
    if (limit == "avx512" && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("fma"))
      return dense_avx512;
    if (limit != "baseline" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return dense_avx2;
    return dense_baseline;
  }();
  return chosen;
}

}  // namespace tamberlin::litert
