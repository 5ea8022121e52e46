// The SAME-L attention operator against the same windowed differential attention written as
// plain ONNX operators (MatMul, masked Softmax, MatMul), both run by ONNX Runtime on the same
// inputs. Each iteration runs both once; the counter "ratio" is plain time / operator time.
// Arguments: positions T, threads (the work pool for the operator, intra-op threads for the
// plain graph). B = 1, H = 8.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/runtime.h"
#include "engine/same_operator.h"

namespace {

using namespace tamberlin;
namespace fs = std::filesystem;
constexpr int64_t kB = 1, kH = 8;

bool bind() {
  static bool ok = [] {
    auto r = bind_onnx_runtime(std::string(TAMBERLIN_SOURCE_DIR) + "/third_party/onnxruntime/lib/libonnxruntime.so");
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return false;
    }
    r->name = "tamberlin-attention-bench";
    commit_ort_environment(*r);
    return true;
  }();
  return ok;
}

std::string generate(const std::string& args, const std::string& file) {
  fs::path dir = fs::temp_directory_path() / "tamberlin-attention-bench";
  fs::create_directories(dir);
  std::string path = (dir / file).string();
  std::string cmd = "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) +
                    "/tests/fixtures/make_runtime_models.py " + args + " " + path;
  if (!fs::exists(path) && std::system(cmd.c_str()) != 0) return {};
  return path;
}

Result<InferenceSession> plain_session(const std::string& model, int threads) {
  const OrtApi& api = ort_api();
  // The same options as the builder's sessions but with `threads` intra-op threads. ONNX
  // Runtime keeps one environment per process: CreateEnv hands back the existing one.
  auto ok = [&](OrtStatus* s) {
    if (s) api.ReleaseStatus(s);
    return s == nullptr;
  };
  OrtSessionOptions* options = nullptr;
  OrtEnv* env = nullptr;
  if (!ok(api.CreateSessionOptions(&options)) || !ok(api.DisableMemPattern(options)) ||
      !ok(api.SetIntraOpNumThreads(options, threads)) || !ok(api.SetInterOpNumThreads(options, 1)) ||
      !ok(api.SetSessionExecutionMode(options, ORT_SEQUENTIAL)) ||
      !ok(api.CreateEnv(ORT_LOGGING_LEVEL_FATAL, "plain", &env)))
    return fail("cannot set up the plain session");
  OrtSession* session = nullptr;
  OrtStatus* status = api.CreateSession(env, model.c_str(), options, &session);
  api.ReleaseSessionOptions(options);
  if (status) {
    std::string m = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    return fail(m);
  }
  return InferenceSession(OrtSessionPtr(session), nullptr);
}

std::vector<NamedTensor> inputs(int64_t T) {
  std::vector<NamedTensor> in;
  size_t n = size_t(kB * T * 2 * kH * 64);
  uint32_t state = 12345;
  for (const char* name : {"q", "k", "v"}) {
    std::vector<float> data(n);
    for (auto& x : data) {
      state = state * 1664525u + 1013904223u;
      x = float(int(state >> 22) - 512) / 512.0f;
    }
    in.push_back(std::move(*named_input_tensor(name, {kB, T, 2 * kH, 64}, std::move(data))));
  }
  return in;
}

void BM_AttentionOperatorVsPlainOnnx(benchmark::State& state) {
  const int64_t T = state.range(0);
  const int threads = int(state.range(1));
  if (!bind()) return state.SkipWithError("cannot bind ONNX Runtime");
  std::string same_model = generate("--same " + std::to_string(kH), "same_h8.onnx");
  std::string plain_model = generate("--plain 1 " + std::to_string(T) + " " + std::to_string(kH),
                                     "plain_t" + std::to_string(T) + ".onnx");
  if (same_model.empty() || plain_model.empty()) return state.SkipWithError("cannot generate models");
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
  fs::path profile = fs::temp_directory_path() / "tamberlin-attention-bench" / "profile";
  auto same = build_ort_session(same_model, std::nullopt, T, profile.string(), false);
  if (!same) return state.SkipWithError(same.error().to_string().c_str());
  (void)check_ort_profile(*same, false);  // stop profiling: it would be timed otherwise
  auto plain = plain_session(plain_model, threads);
  if (!plain) return state.SkipWithError(plain.error().to_string().c_str());
  auto in = inputs(T);
  // Both graphs must agree before their times mean anything.
  auto a = run_session(*same, in, {"out"});
  auto b = run_session(*plain, in, {"out"});
  if (!a || !b) return state.SkipWithError("run failed");
  auto ta = read_float_tensor(a->front().get());
  auto tb = read_float_tensor(b->front().get());
  double worst = 0;
  for (size_t i = 0; i < ta->data.size(); ++i) worst = std::max(worst, double(std::fabs(ta->data[i] - tb->data[i])));
  if (worst > 1e-4) return state.SkipWithError("operator and plain graph disagree");
  double same_s = 0, plain_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_session(*same, in, {"out"}));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_session(*plain, in, {"out"}));
    auto t2 = std::chrono::steady_clock::now();
    same_s += std::chrono::duration<double>(t1 - t0).count();
    plain_s += std::chrono::duration<double>(t2 - t1).count();
  }
  double n = double(state.iterations());
  state.counters["operator_ms"] = 1e3 * same_s / n;
  state.counters["plain_ms"] = 1e3 * plain_s / n;
  state.counters["ratio"] = plain_s / same_s;
}

BENCHMARK(BM_AttentionOperatorVsPlainOnnx)
    ->ArgNames({"T", "threads"})
    ->ArgsProduct({{256, 1024}, {8, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
