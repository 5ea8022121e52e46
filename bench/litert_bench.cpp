// Our LiteRT layer against ONNX Runtime: the stand-in MusicCoCa encoder (16x16 patches, two
// transformer blocks of width 256 over 496 tokens, pooling to 768 values) as .tflite on
// libLiteRt.so and the same graph with the same weights as ONNX in an ONNX Runtime CPU session,
// one thread each, in one run. Both must reproduce numpy's embedding before they are timed.
// Each is timed over a block of runs after a pause and one untimed run. Counters
// (milliseconds per run, medians over the repetitions):
//   litert, ort        the encoder on our layer and on ONNX Runtime
//   speed              ort / litert: our layer's speed as a share of ONNX Runtime's (goal >= 0.5)
//   preprocessor       the stand-in preprocessor on our layer, per 10-second window
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/inference/runtime.h"
#include "engine/inference/same_operator.h"
#include "engine/track/litert.h"
#include "tests/support/files.h"
#include "tests/support/ort_test_bundle.h"

namespace {

using tamberlin::testing::read_f32;

using namespace tamberlin;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TAMBERLIN_LITERT_FIXTURES) / "musiccoca";


bool bind_ort() { return testing::bind_real_runtime("tamberlin-litert-bench"); }

// A CPU session with every graph optimisation and one intra-op thread.
Result<InferenceSession> one_thread_session(const std::string& model) {
  return testing::plain_cpu_session(model, {.threads = 1, .optimise_all = true});
}

double worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  return worst;
}

template <typename Run>
double block_seconds(int runs, Run&& run) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void BM_EncoderLiteRtVsOnnxRuntime(benchmark::State& state) {
  if (!bind_ort()) return state.SkipWithError("cannot bind ONNX Runtime");
  auto api = load_litert_library(fs::path(TAMBERLIN_ENGINE_EXE).parent_path() / kLiteRtLibraryFile);
  if (!api) return state.SkipWithError(api.error().to_string().c_str());
  auto preprocessor = load_litert_cpu_model(*api, kFixtures / kMusicCoCaPreprocessorFile);
  auto encoder = load_litert_cpu_model(*api, kFixtures / kMusicCoCaEncoderFile);
  if (!preprocessor || !encoder) return state.SkipWithError("cannot load the stand-in models");
  auto session = one_thread_session((kFixtures / "music_encoder.onnx").string());
  if (!session) return state.SkipWithError(session.error().to_string().c_str());

  const std::vector<float> window = read_f32(kFixtures / "window.f32");
  const std::vector<float> features = read_f32(kFixtures / "features.f32");
  const std::vector<float> expected = read_f32(kFixtures / "embedding.f32");
  std::vector<NamedTensor> inputs;
  inputs.push_back(std::move(*named_input_tensor("features", {1, 992, 128}, features)));
  auto ours = run_litert_model(*encoder, features);
  auto theirs = run_session(*session, inputs, {"embedding"});
  if (!ours || !theirs) return state.SkipWithError("a run failed");
  auto theirs_values = read_float_tensor(theirs->front().get());
  if (!theirs_values || worst_difference(*ours, expected) > 1e-4 || worst_difference(theirs_values->data, expected) > 1e-4)
    return state.SkipWithError("the two runtimes disagree with numpy");

  constexpr int kRuns = 10;
  double litert_s = 0, ort_s = 0, pre_s = 0;
  for (auto _ : state) {
    litert_s += block_seconds(kRuns, [&] { benchmark::DoNotOptimize(run_litert_model(*encoder, features)); });
    ort_s += block_seconds(kRuns, [&] { benchmark::DoNotOptimize(run_session(*session, inputs, {"embedding"})); });
    pre_s += block_seconds(kRuns, [&] { benchmark::DoNotOptimize(run_litert_model(*preprocessor, window)); });
  }
  const double n = double(state.iterations());
  state.counters["litert"] = 1e3 * litert_s / n;
  state.counters["ort"] = 1e3 * ort_s / n;
  state.counters["speed"] = ort_s / litert_s;
  state.counters["preprocessor"] = 1e3 * pre_s / n;
}

BENCHMARK(BM_EncoderLiteRtVsOnnxRuntime)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
