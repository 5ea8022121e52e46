// Decoding speed of users' audio: a 10-minute AAC-in-MP4 file (argument 0) and a
// 10-minute FLAC file (argument 1), stereo at 44,100 Hz, decoded to float PCM by the
// portable decoder (every packet) and by the system-decoder source (in parts of 10 s, as
// the analysis windows read, and of 150 s, the second argument), each against
// `ffmpeg -i FILE -f null -` on the same file in the same iteration. The counter
// "ratio" is ffmpeg's time over ours: 1.0 means as fast as the ffmpeg command. A third
// benchmark times the analysis windows of a 3-minute track (FLAC on the portable path,
// AAC in MP4 and MP3 on the system path): five 10-second windows at 16 kHz.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/track_request.h"
#include "engine/track/analysis_windows.h"
#include "engine/track/mf_audio_source.h"
#include "engine/track/source_audio.h"
#include "tests/support/audio_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tamberlin;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A stereo tone with some noise in it, so that both codecs have real work to do.
const char* kSignal =
    "aevalsrc=exprs='0.4*sin(2*PI*220*t)*(0.8+0.2*sin(2*PI*0.3*t))+0.15*sin(2*PI*1375*t)+0.05*(random(0)-0.5)"
    "|0.4*sin(2*PI*330*t)+0.15*sin(2*PI*1615*t+1)+0.05*(random(1)-0.5)':s=44100";

// The file of `seconds` of the signal with these codec arguments, made once per build tree.
fs::path bench_file(const std::string& name, int seconds, const std::vector<std::string>& codec) {
  const fs::path dir = fs::path(TAMBERLIN_BINARY_DIR) / "bench-tmp";
  const fs::path path = dir / name;
  if (fs::exists(path)) return path;
  fs::create_directories(dir);
  const fs::path partial = dir / ("partial-" + name);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", std::string(kSignal) + ":d=" + std::to_string(seconds)};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(partial.string());
  if (testing::run_program(argv) != 0) return {};
  fs::rename(partial, path);
  return path;
}

fs::path ten_minute_file(int64_t kind) {
  return kind == 0 ? bench_file("ten-minutes.m4a", 600, {"-c:a", "aac", "-b:a", "192k"})
                   : bench_file("ten-minutes.flac", 600, {"-c:a", "flac"});
}

double ffmpeg_seconds(const fs::path& path) {
  const auto start = Clock::now();
  if (testing::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path.string(), "-f",
                            "null", "-"}) != 0) {
    return -1;
  }
  return seconds_since(start);
}

void report(benchmark::State& state, double ours, double theirs, double audio_seconds) {
  state.counters["ours_x_realtime"] = audio_seconds / ours;
  state.counters["ffmpeg_x_realtime"] = audio_seconds / theirs;
  state.counters["ratio"] = theirs / ours;
}

void BM_PortableDecodeAgainstFfmpeg(benchmark::State& state) {
  const fs::path path = ten_minute_file(state.range(0));
  if (path.empty()) return state.SkipWithError("ffmpeg could not write the file");
  double ours = 1e9, theirs = 1e9;
  uint64_t frames = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto source = open_source_audio(path, CancelFlag());
    if (!source) return state.SkipWithError(source.error().to_string().c_str());
    frames = 0;
    for (;;) {
      auto packet = decode_source_packet(*source, CancelFlag());
      if (!packet) return state.SkipWithError(packet.error().to_string().c_str());
      if (!*packet) break;
      frames += (*packet)->samples.size() / 2;
      benchmark::DoNotOptimize((*packet)->samples.data());
    }
    ours = std::min(ours, seconds_since(start));
    const double cli = ffmpeg_seconds(path);
    if (cli < 0) return state.SkipWithError("ffmpeg failed");
    theirs = std::min(theirs, cli);
  }
  report(state, ours, theirs, double(frames) / 44100.0);
}
BENCHMARK(BM_PortableDecodeAgainstFfmpeg)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemDecodeAgainstFfmpeg(benchmark::State& state) {
  const fs::path path = ten_minute_file(state.range(0));
  if (path.empty()) return state.SkipWithError("ffmpeg could not write the file");
  double ours = 1e9, theirs = 1e9;
  double audio_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto source = open_mf_source(path, CancelFlag());
    if (!source) return state.SkipWithError(source.error().to_string().c_str());
    const uint64_t part = uint64_t(state.range(1)) * source->sample_rate();
    for (uint64_t offset = 0; offset < source->frame_count(); offset += part) {
      auto samples = decode_stereo_part_mf(*source, offset, part, CancelFlag());
      if (!samples) return state.SkipWithError(samples.error().to_string().c_str());
      benchmark::DoNotOptimize(samples->data());
    }
    ours = std::min(ours, seconds_since(start));
    audio_seconds = source->duration();
    const double cli = ffmpeg_seconds(path);
    if (cli < 0) return state.SkipWithError("ffmpeg failed");
    theirs = std::min(theirs, cli);
  }
  report(state, ours, theirs, audio_seconds);
}
BENCHMARK(BM_SystemDecodeAgainstFfmpeg)
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 150})
    ->Args({1, 150})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AnalysisWindowsOfThreeMinutes(benchmark::State& state) {
  const fs::path path = state.range(0) == 0   ? bench_file("three-minutes.flac", 180, {"-c:a", "flac"})
                        : state.range(0) == 1 ? bench_file("three-minutes.m4a", 180, {"-c:a", "aac", "-b:a", "192k"})
                                              : bench_file("three-minutes.mp3", 180, {"-c:a", "libmp3lame", "-b:a", "192k"});
  if (path.empty()) return state.SkipWithError("ffmpeg could not write the file");
  const TrackRequest request = new_track_request(1, path, AnalyzeOperation{});
  for (auto _ : state) {
    auto windows = read_track_model_windows(request, ChannelPolicy::Average, CancelFlag());
    if (!windows) return state.SkipWithError(windows.error().message.c_str());
    if (windows->windows.size() != 5) return state.SkipWithError("expected five windows");
    benchmark::DoNotOptimize(windows->windows.data());
  }
}
BENCHMARK(BM_AnalysisWindowsOfThreeMinutes)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
