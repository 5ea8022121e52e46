// The SAME-L attention operator against the same windowed differential attention written as
// plain ONNX operators (MatMul, masked Softmax, MatMul), both run by ONNX Runtime on the same
// inputs, on 8 and on 2 threads in one run. B = 1, H = 8; one benchmark per T.
//
// The operator runs in a session of the native builder (whose own intra-op pool has nothing to
// do in a one-node graph); its thread count is the work pool's. The plain graph runs in a
// session with the builder's options and that many intra-op threads. Each graph is timed over
// a block of 40 runs after a pause and one untimed run, so neither is timed while the other's
// pool is still spinning down, and the first runs after a pause, slow while the threads wake,
// weigh little. Counters (milliseconds per run, medians over the repetitions):
//   operator_8 / plain_8, operator_2 / plain_2   times on 8 and on 2 threads
//   ratio_8, ratio_2                             plain time / operator time
//   operator_scaling, plain_scaling              time on 2 threads / time on 8 threads
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/inference/runtime.h"
#include "engine/inference/same_operator.h"
#include "tests/support/ort_test_bundle.h"

namespace {

using namespace tamberlin;
namespace fs = std::filesystem;
constexpr int64_t kB = 1, kH = 8;

bool bind() { return testing::bind_real_runtime("tamberlin-attention-bench"); }

std::string generate(const std::string& args, const std::string& file) {
  fs::path dir = fs::temp_directory_path() / "tamberlin-attention-bench";
  fs::create_directories(dir);
  std::string path = (dir / file).string();
  std::string cmd = "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) +
                    "/tests/fixtures/make_runtime_models.py " + args + " " + path;
  if (!fs::exists(path) && std::system(cmd.c_str()) != 0) return {};
  return path;
}

// The same options as the builder's sessions but with `threads` intra-op threads.
Result<InferenceSession> plain_session(const std::string& model, int threads) {
  return testing::plain_cpu_session(model, {.threads = threads, .memory_pattern = false});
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

constexpr int kBlock = 40;

// Seconds per run of `session` over a block of runs, after a pause in which the threads of the
// previous block go idle and one untimed run.
double block_seconds(const InferenceSession& session, const std::vector<NamedTensor>& in) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  benchmark::DoNotOptimize(run_session(session, in, {"out"}));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(run_session(session, in, {"out"}));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kBlock;
}

void BM_AttentionOperatorVsPlainOnnx(benchmark::State& state) {
  const int64_t T = state.range(0);
  constexpr int kThreads[2] = {8, 2};
  if (!bind()) return state.SkipWithError("cannot bind ONNX Runtime");
  std::string same_model = generate("--same " + std::to_string(kH), "same_h8.onnx");
  std::string plain_model = generate("--plain 1 " + std::to_string(T) + " " + std::to_string(kH),
                                     "plain_t" + std::to_string(T) + ".onnx");
  if (same_model.empty() || plain_model.empty()) return state.SkipWithError("cannot generate models");
  fs::path profile = fs::temp_directory_path() / "tamberlin-attention-bench" / "profile";
  auto same = build_ort_session(same_model, std::nullopt, T, profile.string(), false);
  if (!same) return state.SkipWithError(same.error().to_string().c_str());
  (void)check_ort_profile(*same, false);  // stop profiling: it would be timed otherwise
  std::optional<InferenceSession> plain[2];
  for (int i = 0; i < 2; ++i) {
    auto session = plain_session(plain_model, kThreads[i]);
    if (!session) return state.SkipWithError(session.error().to_string().c_str());
    plain[i].emplace(std::move(*session));
  }
  auto in = inputs(T);
  // The graphs must agree before their times mean anything.
  auto a = run_session(*same, in, {"out"});
  if (!a) return state.SkipWithError("operator run failed");
  auto ta = read_float_tensor(a->front().get());
  for (auto& session : plain) {
    auto b = run_session(*session, in, {"out"});
    if (!b) return state.SkipWithError("plain run failed");
    auto tb = read_float_tensor(b->front().get());
    double worst = 0;
    for (size_t i = 0; i < ta->data.size(); ++i)
      worst = std::max(worst, double(std::fabs(ta->data[i] - tb->data[i])));
    if (worst > 1e-4) return state.SkipWithError("operator and plain graph disagree");
  }
  double same_s[2] = {}, plain_s[2] = {};
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      tbb::global_control pool(tbb::global_control::max_allowed_parallelism, kThreads[i]);
      same_s[i] += block_seconds(*same, in);
      plain_s[i] += block_seconds(*plain[i], in);
    }
  }
  double n = double(state.iterations());
  state.counters["operator_8"] = 1e3 * same_s[0] / n;
  state.counters["plain_8"] = 1e3 * plain_s[0] / n;
  state.counters["operator_2"] = 1e3 * same_s[1] / n;
  state.counters["plain_2"] = 1e3 * plain_s[1] / n;
  state.counters["ratio_8"] = plain_s[0] / same_s[0];
  state.counters["ratio_2"] = plain_s[1] / same_s[1];
  state.counters["operator_scaling"] = same_s[1] / same_s[0];
  state.counters["plain_scaling"] = plain_s[1] / plain_s[0];
}

BENCHMARK(BM_AttentionOperatorVsPlainOnnx)
    ->ArgNames({"T"})
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
