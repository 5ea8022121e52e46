// "analyze" of a 3-minute track (44.1 kHz stereo WAV, five spread windows), its time split
// into the stages the executor runs: decoding the five 10-second parts, resampling them to
// 16 kHz windows, the tempo estimate, the MusicCoCa embeddings (loading the pack's models
// and embedding the five windows) and the ranking (parsing the banks and ranking the pooled
// embedding). The embeddings are the anchor: the goal is everything else under 10% of the
// total. A second benchmark runs the whole executor on the same file for comparison (it also
// verifies the pack's files by SHA-256). The models are the stand-in MusicCoCa models of the
// LiteRT fixtures on our libLiteRt.so, far smaller than the real ones. Counters (seconds per
// analysis):
//   decoding_s, resampling_s, tempo_s, embeddings_s, ranking_s   the stages
//   load_s                       of embeddings_s, loading the models
//   banks_s                      of ranking_s, parsing and checking the two bank texts
//   others_share                 (total - embeddings) / total (goal < 0.1)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/resample.h"
#include "dsp/tempo.h"
#include "engine/render/wav_writer.h"
#include "engine/track/analysis_windows.h"
#include "engine/track/litert.h"
#include "engine/track/ranking.h"
#include "engine/track/source_audio.h"
#include "engine/track/track_analysis.h"
#include "tests/support/track_fixture.h"

namespace {

using namespace tamberlin;
namespace fs = std::filesystem;

constexpr uint32_t kRate = 44100;
constexpr uint64_t kSeconds = 180;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tamberlin-analysis-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Music-like stereo: partials, a beat of noise bursts at 118 BPM and a noise floor.
const fs::path& three_minute_track() {
  static const fs::path path = [] {
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const uint64_t frames = kSeconds * kRate;
    std::vector<int16_t> pcm(frames * 2);
    const double beat = kRate * 60.0 / 118.0;
    for (uint64_t i = 0; i < frames; ++i) {
      const double t = double(i) / kRate, since = std::fmod(double(i), beat);
      for (int c = 0; c < 2; ++c) {
        double v = 0.2 * std::sin(2 * std::numbers::pi * (220.0 + 2.0 * c) * t) +
                   0.08 * std::sin(2 * std::numbers::pi * 1320.0 * t) +
                   0.4 * std::exp(-since / (0.004 * kRate)) * u(gen) + 0.01 * u(gen);
        pcm[i * 2 + c] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
      }
    }
    fs::path p = work_dir() / "three-minutes.wav";
    if (auto ok = write_wav_pcm16(p, pcm, 2, kRate); !ok) std::abort();
    return p;
  }();
  return path;
}

const testing::ListeningFixture& listening() {
  static const testing::ListeningFixture f = [] {
    testing::ListeningFixture made = testing::make_listening_fixture(work_dir() / "listening");
    ::setenv("LOCALAPPDATA", made.data.c_str(), 1);
    return made;
  }();
  return f;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Split {
  double decoding = 0, resampling = 0, tempo = 0, load = 0, embeddings = 0, banks = 0, ranking = 0;
};

// The stages of one "analyze", in the executor's order, each timed on its own.
Split analyze_once(const fs::path& pack) {
  Split s;
  CancelFlag cancel;
  auto t = std::chrono::steady_clock::now();
  auto source = open_source_audio(three_minute_track(), cancel);
  auto plan = source ? plan_analysis_windows(source->frame_count(), source->sample_rate())
                     : Result<std::vector<uint64_t>>(fail("open"));
  if (!plan) std::abort();
  const uint32_t rate = source->sample_rate();
  std::vector<std::vector<float>> clips;
  for (uint64_t start : *plan) {
    const uint64_t length = std::min<uint64_t>(10ull * rate, source->frame_count() - start);
    auto clip = read_source_clip(*source, start, length, rate, ChannelPolicy::Average, false, cancel);
    if (!clip) std::abort();
    clips.push_back(std::move(clip->samples));
  }
  s.decoding = since(t);

  t = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> windows;
  for (const auto& clip : clips) {
    auto window = resample_model_sinc_cancellable(clip, 1, rate, kAnalysisRate, cancel);
    if (!window) std::abort();
    window->resize(kAnalysisWindowSamples, 0.0f);
    windows.push_back(std::move(*window));
  }
  s.resampling = since(t);

  t = std::chrono::steady_clock::now();
  auto model = load_musiccoca(pack);
  if (!model) std::abort();
  s.load = since(t);
  EmbeddingPool pool;
  for (const auto& window : windows) {
    auto embedding = musiccoca_embedding(*model, window);
    if (!embedding || !pool.add(*embedding)) std::abort();
  }
  s.embeddings = since(t);

  t = std::chrono::steady_clock::now();
  auto banks = load_ranking_banks();
  s.banks = since(t);
  auto tags = banks ? rank_track_tags(*banks, pool.mean()) : Result<std::vector<TrackTagSuggestion>>(fail("banks"));
  if (!tags) std::abort();
  benchmark::DoNotOptimize(tags->size());
  s.ranking = since(t);

  t = std::chrono::steady_clock::now();
  auto tempo = estimate_tempo(windows, cancel);
  if (!tempo) std::abort();
  s.tempo = since(t);
  return s;
}

void BM_AnalyzeSplit(benchmark::State& state) {
  const fs::path pack = listening().pack;
  (void)three_minute_track();  // made before the clock runs
  Split sum;
  int64_t runs = 0;
  for (auto _ : state) {
    Split s = analyze_once(pack);
    sum.decoding += s.decoding, sum.resampling += s.resampling, sum.tempo += s.tempo;
    sum.load += s.load, sum.embeddings += s.embeddings, sum.banks += s.banks, sum.ranking += s.ranking;
    ++runs;
  }
  const double n = double(runs);
  const double total = sum.decoding + sum.resampling + sum.tempo + sum.embeddings + sum.ranking;
  state.counters["decoding_s"] = sum.decoding / n;
  state.counters["resampling_s"] = sum.resampling / n;
  state.counters["tempo_s"] = sum.tempo / n;
  state.counters["embeddings_s"] = sum.embeddings / n;
  state.counters["load_s"] = sum.load / n;
  state.counters["ranking_s"] = sum.ranking / n;
  state.counters["banks_s"] = sum.banks / n;
  state.counters["others_share"] = (total - sum.embeddings) / total;
}
BENCHMARK(BM_AnalyzeSplit)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AnalyzeThroughExecutor(benchmark::State& state) {
  const testing::ListeningFixture& f = listening();
  const TrackRequest request = new_track_request(1, three_minute_track(), AnalyzeOperation{});
  (void)run_track_analysis_reporting(f.catalogue, request, CancelFlag(), nullptr);  // once untimed
  for (auto _ : state) {
    TrackOutcome outcome = run_track_analysis_reporting(f.catalogue, request, CancelFlag(), nullptr);
    if (!outcome) std::abort();
  }
}
BENCHMARK(BM_AnalyzeThroughExecutor)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
