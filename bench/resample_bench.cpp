// The sinc resampler against libsoxr at its very-high-quality setting (SOXR_VHQ), both on the
// same 120 s of 48 kHz stereo brought to 44.1 kHz, on one thread, in one run; the product set
// also on the whole work pool, and the model set on the same input. Then the tempo estimator on
// five 160000-sample 16 kHz windows against the model-sinc resampling that makes those windows
// from 10 s of 44.1 kHz audio each. Counters (seconds per run, medians over the repetitions):
//   soxr_vhq_s                    libsoxr, one thread (the anchor)
//   product_1t_s, product_pool_s  the product set on one thread and on the work pool
//   model_1t_s                    the model set, one thread
//   ratio_1t, ratio_pool          product-set throughput ÷ soxr throughput
//   model_ratio_1t                model-set throughput ÷ soxr throughput
//   x_realtime_1t                 seconds of audio per second of product-set work, one thread
//   tempo_ms, windows_ms          the estimate, and the resampling of its five windows
//   tempo_vs_windows              tempo_ms ÷ windows_ms
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/resample.h"
#include "dsp/tempo.h"

namespace {

using namespace tamberlin;

constexpr uint32_t kSource = 48000, kTarget = 44100;
constexpr uint64_t kSeconds = 120;

// Music-like material: a few partials per channel, a beat of noise bursts and a noise floor.
std::vector<float> material(uint64_t frames, uint32_t channels, uint32_t rate, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> out(frames * channels);
  const double beat = rate * 60.0 / 118.0;
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double since = std::fmod(double(i), beat);
    for (uint32_t c = 0; c < channels; ++c) {
      double v = 0.25 * std::sin(2 * std::numbers::pi * (220.0 + 3.0 * c) * t) +
                 0.1 * std::sin(2 * std::numbers::pi * 1760.0 * t) + 0.05 * std::sin(2 * std::numbers::pi * 9000.0 * t);
      v += 0.4 * std::exp(-since / (0.004 * rate)) * u(gen) + 0.01 * u(gen);
      out[i * channels + c] = float(v);
    }
  }
  return out;
}

template <typename F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<float> soxr_vhq(const std::vector<float>& in, uint32_t channels) {
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  const uint64_t frames = in.size() / channels;
  const uint64_t out_frames = (frames * kTarget + kSource / 2) / kSource;
  std::vector<float> out(out_frames * channels);
  size_t done_in = 0, done_out = 0;
  soxr_error_t error = soxr_oneshot(kSource, kTarget, channels, in.data(), frames, &done_in, out.data(), out_frames,
                                    &done_out, &io, &quality, &runtime);
  if (error) return {};
  out.resize(done_out * channels);
  return out;
}

void BM_ProductSetVsSoxrVhq(benchmark::State& state) {
  const std::vector<float> in = material(kSeconds * kSource, 2, kSource, 1);
  const CancelFlag flag;
  double soxr_s = 0, product_1t = 0, product_pool = 0, model_1t = 0;
  for (auto _ : state) {
    std::vector<float> a, b, c, d;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      soxr_s += seconds([&] { a = soxr_vhq(in, 2); });
      product_1t += seconds([&] { b = *resample_interleaved(in, 2, kSource, kTarget, flag, kProductSincParams); });
      model_1t += seconds([&] { d = *resample_model_sinc(in, 2, kSource, kTarget); });
    }
    product_pool += seconds([&] { c = *resample_interleaved(in, 2, kSource, kTarget, flag, kProductSincParams); });
    if (a.size() != b.size() || b != c || d.size() != b.size())
      return state.SkipWithError("outputs differ in length or between thread counts");
  }
  const double n = double(state.iterations());
  state.counters["soxr_vhq_s"] = soxr_s / n;
  state.counters["product_1t_s"] = product_1t / n;
  state.counters["product_pool_s"] = product_pool / n;
  state.counters["model_1t_s"] = model_1t / n;
  state.counters["ratio_1t"] = soxr_s / product_1t;
  state.counters["ratio_pool"] = soxr_s / product_pool;
  state.counters["model_ratio_1t"] = soxr_s / model_1t;
  state.counters["x_realtime_1t"] = double(kSeconds) * n / product_1t;
}

BENCHMARK(BM_ProductSetVsSoxrVhq)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_TempoVsWindowResampling(benchmark::State& state) {
  constexpr uint32_t kTrackRate = 44100;
  std::vector<std::vector<float>> sources;
  for (uint32_t i = 0; i < 5; ++i) sources.push_back(material(10 * kTrackRate, 1, kTrackRate, 10 + i));
  const CancelFlag flag;
  double tempo_s = 0, windows_s = 0;
  for (auto _ : state) {
    std::vector<std::vector<float>> windows;
    windows_s += seconds([&] {
      for (const auto& s : sources) windows.push_back(*resample_model_sinc_cancellable(s, 1, kTrackRate, 16000, flag));
    });
    for (auto& w : windows) w.resize(kTempoMaxWindowSamples, 0.0f);
    DspResult<std::optional<TempoEstimate>> estimate;
    tempo_s += seconds([&] { estimate = estimate_tempo(windows, flag); });
    if (!estimate || !*estimate) return state.SkipWithError("no tempo found in the material");
    benchmark::DoNotOptimize(estimate);
  }
  const double n = double(state.iterations());
  state.counters["tempo_ms"] = 1e3 * tempo_s / n;
  state.counters["windows_ms"] = 1e3 * windows_s / n;
  state.counters["tempo_vs_windows"] = tempo_s / windows_s;
}

BENCHMARK(BM_TempoVsWindowResampling)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
