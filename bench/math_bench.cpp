// Speed of the sampler's numeric core: the seeded normals of a 120-second render next to a
// constant fill of the same buffer, the update step, the schedule and the window plan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/render/math.h"

namespace tamberlin {
namespace {

constexpr size_t kLatent120s = 256 * 1292;  // values of one 120-second latent
constexpr int kNoiseFills = 8;              // the initial noise and the noise of 7 steps

// The noise of one 120-second render: one fill from the seed, seven from seed + 1.
void render_noise(std::vector<float>& buffer, uint64_t seed) {
  auto initial = new_noise_generator(seed);
  fill_standard_normals_into(initial, buffer);
  benchmark::ClobberMemory();
  auto steps = new_noise_generator(seed + 1);
  for (int s = 1; s < kNoiseFills; ++s) {
    fill_standard_normals_into(steps, buffer);
    benchmark::ClobberMemory();
  }
}

void constant_fills(std::vector<float>& buffer, float value) {
  for (int s = 0; s < kNoiseFills; ++s) {
    std::fill(buffer.begin(), buffer.end(), value);
    benchmark::ClobberMemory();
  }
}

void BM_RenderNoise120s(benchmark::State& state) {
  std::vector<float> buffer(kLatent120s);
  for (auto _ : state) render_noise(buffer, 41001);
  state.SetItemsProcessed(state.iterations() * kNoiseFills * kLatent120s);
}
BENCHMARK(BM_RenderNoise120s)->Unit(benchmark::kMillisecond);

void BM_ConstantFill120s(benchmark::State& state) {
  std::vector<float> buffer(kLatent120s);
  for (auto _ : state) constant_fills(buffer, 0.5f);
  state.SetItemsProcessed(state.iterations() * kNoiseFills * kLatent120s);
}
BENCHMARK(BM_ConstantFill120s)->Unit(benchmark::kMillisecond);

// Both fills of the same buffer in one run, timed side by side: the counters give each rate
// in values per second and how many times slower the normals are.
void BM_NormalsVersusConstantFill(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::vector<float> buffer(kLatent120s);
  double normal_seconds = 0, constant_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    render_noise(buffer, 41001);
    const auto t1 = Clock::now();
    constant_fills(buffer, 0.5f);
    const auto t2 = Clock::now();
    normal_seconds += std::chrono::duration<double>(t1 - t0).count();
    constant_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double values = static_cast<double>(state.iterations()) * kNoiseFills * kLatent120s;
  state.counters["normals_per_s"] = values / normal_seconds;
  state.counters["constant_per_s"] = values / constant_seconds;
  state.counters["ratio"] = normal_seconds / constant_seconds;
}
BENCHMARK(BM_NormalsVersusConstantFill)->Unit(benchmark::kMillisecond);

// One allocating fill, as the render calls it for one latent.
void BM_FillStandardNormalsLatent(benchmark::State& state) {
  auto generator = new_noise_generator(41001);
  for (auto _ : state) benchmark::DoNotOptimize(fill_standard_normals(generator, kLatent120s));
  state.SetItemsProcessed(state.iterations() * kLatent120s);
}
BENCHMARK(BM_FillStandardNormalsLatent)->Unit(benchmark::kMillisecond);

void BM_PingpongStep(benchmark::State& state) {
  auto g = new_noise_generator(7);
  auto x = fill_standard_normals(g, kLatent120s);
  const auto v = fill_standard_normals(g, kLatent120s);
  const auto noise = fill_standard_normals(g, kLatent120s);
  const auto t = product_schedule();
  for (auto _ : state) {
    // t_next = t_cur keeps x bounded across iterations.
    benchmark::DoNotOptimize(pingpong_step(x, v, noise, t[1], t[1], false));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kLatent120s);
}
BENCHMARK(BM_PingpongStep)->Unit(benchmark::kMicrosecond);

void BM_ProductSchedule(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(product_schedule());
}
BENCHMARK(BM_ProductSchedule)->Unit(benchmark::kMicrosecond);

void BM_SamplerSchedule(benchmark::State& state) {
  float strength = 0.37f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strength);
    benchmark::DoNotOptimize(sampler_schedule(strength));
  }
}
BENCHMARK(BM_SamplerSchedule)->Unit(benchmark::kMicrosecond);

void BM_PlanDecoderWindows(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(plan_decoder_windows(n));
}
BENCHMARK(BM_PlanDecoderWindows)->Arg(216)->Arg(1292)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamberlin

BENCHMARK_MAIN();
