// Test helpers for ONNX Runtime: throwaway bundle folders holding a copy (optionally patched)
// of the real library, the bind used by tests, and the generated fixture folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/inference/runtime.h"

namespace tamberlin::testing {

// build/test-bundles/<name>/, emptied.
std::string fresh_test_folder(const std::string& name);
// A bundle folder whose runtime/libonnxruntime.so is the real library, with each
// NUL-delimited occurrence of `find` replaced by `replace` (same length) when given.
std::string make_ort_bundle(const std::string& name, const std::string& find = "", const std::string& replace = "");
// The library path inside a bundle folder.
std::string bundle_library(const std::string& bundle);
// The version text of the real library, read without binding it.
std::string real_ort_version();
// Binds the real library from a test bundle and commits a test environment; fails the test
// when binding fails.
void bind_test_runtime();
// Binds the real library in place and commits an environment named `name`, once per process
// (later calls return the first outcome); for the benchmarks, which have no test to fail: a
// failure is printed to standard error and returns false.
bool bind_real_runtime(const std::string& name);
// A plain CPU session of the bound runtime for the benchmarks' anchors: `threads` intra-op
// threads, one inter-op thread, sequential execution; every graph optimisation or the
// runtime's default level, the memory pattern on or off.
struct PlainSessionOptions {
  int threads = 1;
  bool optimise_all = false;
  bool memory_pattern = true;
};
Result<InferenceSession> plain_cpu_session(const std::string& model, const PlainSessionOptions& options);
// tests/fixtures/runtime
std::string runtime_fixture(const std::string& file);

// The 64-bit LCG of the fixture generator: values exact in single precision.
std::vector<float> lcg_values(uint64_t seed, size_t count);

}  // namespace tamberlin::testing
