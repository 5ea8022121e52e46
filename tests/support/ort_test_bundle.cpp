/*
 * Prepares ONNX Runtime for tests and benchmarks. make_ort_bundle copies the real library into a
 * per-name bundle folder, optionally patching NUL-delimited strings in it. The bind helpers bind
 * either a bundle copy or the library in place and commit one environment per process.
 * plain_cpu_session builds a session through the bound API, and lcg_values produces deterministic
 * inputs.
 */
#include "tests/support/ort_test_bundle.h"

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/inference/runtime.h"
#include "engine/inference/same_operator.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {

namespace fs = std::filesystem;

std::string fresh_test_folder(const std::string& name) { return test_temp_dir(name).string(); }

std::string bundle_library(const std::string& bundle) { return (fs::path(bundle) / kOrtLibraryFile).string(); }

std::string make_ort_bundle(const std::string& name, const std::string& find, const std::string& replace) {
  // One bundle per test process: an engine another test started may be verifying or running
  // the library of its own bundle at the same moment. Within a process a new copy is written
  // to a staging name and renamed over the old one, never overwritten in place.
  std::string bundle = test_temp_dir("bundle-" + name).string();
  fs::create_directories(fs::path(bundle) / "runtime");
  std::ifstream in(TAMBERLIN_ORT_LIBRARY, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << "cannot read " << TAMBERLIN_ORT_LIBRARY;
  if (!find.empty()) {
    EXPECT_EQ(find.size(), replace.size());
    // NULs on both sides match only whole NUL-terminated strings, and the replacement starts one
    // byte in so both NULs stay. Equal lengths keep every later offset in the library unchanged.
    const std::string needle = std::string(1, '\0') + find + std::string(1, '\0');
    size_t replaced = 0;
    // The search resumes one byte after each match, so every occurrence is replaced.
    for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
      bytes.replace(at + 1, find.size(), replace);
      ++replaced;
    }
    EXPECT_GT(replaced, 0u) << "no occurrence of " << find;
  }
  // The staging name carries the process id so processes writing the same folder do not collide,
  // and the rename then replaces the library in one step.
  std::string staging = bundle_library(bundle) + ".staging." + std::to_string(::getpid());
  {
    std::ofstream out(staging, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::rename(staging, bundle_library(bundle));
  return bundle;
}

std::string real_ort_version() {
  void* handle = dlopen(TAMBERLIN_ORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  // A library that cannot be opened, or one without OrtGetApiBase, gives an empty version.
  if (!handle) return {};
  auto get = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
  std::string version = get ? get()->GetVersionString() : "";
  return version;  // the handle stays open: the library must not unload under a test
}

void bind_test_runtime() {
  // The static bundle is made once per process and shared by every test that binds.
  static const std::string bundle = make_ort_bundle("runtime-shared");
  auto settings = bind_onnx_runtime(bundle_library(bundle));
  ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
  settings->name = "tamberlin-tests";
  commit_ort_environment(*settings);
}

bool bind_real_runtime(const std::string& name) {
  // The lambda runs only on the first call, so later names are ignored and the first outcome is
  // returned.
  static const bool ok = [&] {
    auto settings = bind_onnx_runtime(TAMBERLIN_ORT_LIBRARY);
    if (!settings) {
      std::fprintf(stderr, "%s\n", settings.error().to_string().c_str());
      return false;
    }
    settings->name = name;
    commit_ort_environment(*settings);
    return true;
  }();
  return ok;
}

Result<InferenceSession> plain_cpu_session(const std::string& model, const PlainSessionOptions& shape) {
  const OrtApi& api = ort_api();
  // Releases a failing status and reports success, so each option call fits in one && chain.
  auto ok = [&](OrtStatus* s) {
    if (s) api.ReleaseStatus(s);
    return s == nullptr;
  };
  // ONNX Runtime keeps one environment per process: CreateEnv hands back the existing one.
  OrtSessionOptions* options = nullptr;
  OrtEnv* env = nullptr;
  if (!ok(api.CreateSessionOptions(&options))) return fail("cannot set up the plain session");
  // The chain stops at the first failure. The memory pattern is disabled only when it is off, and
  // the optimisation level is set only for optimise_all, leaving the runtime's default otherwise.
  const bool set = (shape.memory_pattern || ok(api.DisableMemPattern(options))) &&
                   ok(api.SetIntraOpNumThreads(options, shape.threads)) && ok(api.SetInterOpNumThreads(options, 1)) &&
                   ok(api.SetSessionExecutionMode(options, ORT_SEQUENTIAL)) &&
                   (!shape.optimise_all || ok(api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL))) &&
                   ok(api.CreateEnv(ORT_LOGGING_LEVEL_FATAL, "plain", &env));
  if (!set) {
    api.ReleaseSessionOptions(options);
    return fail("cannot set up the plain session");
  }
  OrtSession* session = nullptr;
  OrtStatus* status = api.CreateSession(env, model.c_str(), options, &session);
  // The options are released on both paths; the error text is copied before its status is freed.
  api.ReleaseSessionOptions(options);
  if (status) {
    std::string message = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    return fail(message);
  }
  return InferenceSession(OrtSessionPtr(session), nullptr);
}

std::string runtime_fixture(const std::string& file) {
  return (fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/runtime" / file).string();
}

std::vector<float> lcg_values(uint64_t seed, size_t count) {
  std::vector<float> out(count);
  uint64_t state = seed;
  for (size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Bits 33 and up, taken modulo 2001, give an integer from -1000 to 1000. Dividing by 1024
    // yields multiples of 1/1024 within ±0.977, exact in float: 512 becomes 0.5.
    out[i] = static_cast<float>(static_cast<int64_t>((state >> 33) % 2001) - 1000) / 1024.0f;
  }
  return out;
}

}  // namespace tamberlin::testing
