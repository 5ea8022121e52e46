// Start-up time of the service (process start to the "service_ready" line, through the
// "--bundle … --serve" and "start" handshake the application uses), the same beside the
// loader floor (a program that links the engine's shared libraries and exits at once; the
// counter "ratio" is the engine's time over the floor's, measured in the same iterations),
// the first track job's extra cost of loading the FFmpeg module in a fresh process, and the
// rate of "release" round trips on one running service.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/track/source_audio.h"
#include "platform/ffmpeg_module.h"
#include "tests/support/audio_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Service {
  pid_t pid = -1;
  int to_engine = -1;
  int from_engine = -1;
  std::string pending;

  Service() {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string bundle = std::filesystem::temp_directory_path().string();
      execl(TAMBERLIN_ENGINE_EXE, TAMBERLIN_ENGINE_EXE, "--bundle", bundle.c_str(), "--serve", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_engine = in[1];
    from_engine = out[0];
  }
  ~Service() {
    close(to_engine);
    close(from_engine);
    int status;
    waitpid(pid, &status, 0);
  }
  void send(const std::string& line) {
    if (write(to_engine, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  std::string read_line() {
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = read(from_engine, buf, sizeof buf);
      if (n <= 0) std::abort();
      pending.append(buf, static_cast<size_t>(n));
    }
  }
};

// Seconds from starting the engine to its "service_ready" line; the service is shut down
// afterwards, outside the measured time.
double start_to_service_ready() {
  const auto start = Clock::now();
  Service service;
  service.send("start\n");
  const std::string line = service.read_line();
  const double seconds = seconds_since(start);
  if (line.find("service_ready") == std::string::npos) std::abort();
  service.send("{\"command\":\"shutdown\"}\n");
  service.read_line();
  return seconds;
}

// Seconds from starting the loader floor to its exit.
double run_loader_floor() {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(TAMBERLIN_LOADER_FLOOR_EXE, TAMBERLIN_LOADER_FLOOR_EXE, nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return seconds_since(start);
}

void BM_StartToServiceReady(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    Service service;
    service.send("start\n");
    benchmark::DoNotOptimize(service.read_line());
    state.PauseTiming();
    service.send("{\"command\":\"shutdown\"}\n");
    service.read_line();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToServiceReady)->Unit(benchmark::kMicrosecond);

// The engine's start beside the floor, alternating, so that both meet the same load.
void BM_StartupAgainstLoaderFloor(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  double engine = 0;
  double floor = 0;
  for (auto _ : state) {
    floor += run_loader_floor();
    const double seconds = start_to_service_ready();
    engine += seconds;
    state.SetIterationTime(seconds);
  }
  const double n = double(state.iterations());
  state.counters["engine_ms"] = engine / n * 1e3;
  state.counters["floor_ms"] = floor / n * 1e3;
  state.counters["ratio"] = floor > 0 ? engine / floor : 0;
}
BENCHMARK(BM_StartupAgainstLoaderFloor)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A short stereo WAVE file for the track job, made once per build tree.
fs::path track_file() {
  const fs::path dir = fs::path(TAMBERLIN_BINARY_DIR) / "bench-tmp";
  const fs::path path = dir / "startup-track.wav";
  if (fs::exists(path)) return path;
  fs::create_directories(dir);
  const fs::path partial = dir / "partial-startup-track.wav";
  if (tamberlin::testing::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                       "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
                                       "-c:a", "pcm_s16le", partial.string()}) != 0) {
    std::abort();
  }
  fs::rename(partial, path);
  return path;
}

// One track job's decoding: the file opened and one second of it read at 16 kHz.
bool decode_track(const fs::path& path) {
  const tamberlin::CancelFlag cancel;
  auto source = tamberlin::open_source_audio(path, cancel);
  if (!source) return false;
  auto clip = tamberlin::read_source_clip(*source, 0, 44100, 16000, tamberlin::ChannelPolicy::Average, false, cancel);
  return clip.has_value();
}

// In a fresh process each time (FFmpeg loads once per process): the module's load and
// set-up alone, the first decode with it, and the same decode again. The iteration time is
// the load; "first_job_extra_ms" is the first decode's time over the second's.
void BM_FirstTrackJobLoadsFFmpeg(benchmark::State& state) {
  const fs::path path = track_file();
  double load = 0, first = 0, again = 0;
  for (auto _ : state) {
    int channel[2];
    if (pipe(channel)) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
      close(channel[0]);
      double times[3] = {};
      auto start = Clock::now();
      if (!tamberlin::platform::ffmpeg_module()) _exit(1);
      times[0] = seconds_since(start);
      start = Clock::now();
      if (!decode_track(path)) _exit(2);
      times[1] = seconds_since(start) + times[0];
      start = Clock::now();
      if (!decode_track(path)) _exit(3);
      times[2] = seconds_since(start);
      if (write(channel[1], times, sizeof times) != ssize_t(sizeof times)) _exit(4);
      _exit(0);
    }
    close(channel[1]);
    double times[3] = {};
    const bool got = read(channel[0], times, sizeof times) == ssize_t(sizeof times);
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the child process could not load the module or decode the track");
      break;
    }
    load += times[0];
    first += times[1];
    again += times[2];
    state.SetIterationTime(times[0]);
  }
  const double n = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["load_ms"] = load / n * 1e3;
  state.counters["first_job_ms"] = first / n * 1e3;
  state.counters["later_job_ms"] = again / n * 1e3;
  state.counters["first_job_extra_ms"] = (first - again) / n * 1e3;
}
BENCHMARK(BM_FirstTrackJobLoadsFFmpeg)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReleaseRoundTrip(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  Service service;
  service.send("start\n");
  service.read_line();
  for (auto _ : state) {
    service.send("{\"command\":\"release\"}\n");
    benchmark::DoNotOptimize(service.read_line());
  }
  state.SetItemsProcessed(state.iterations());
  service.send("{\"command\":\"shutdown\"}\n");
  service.read_line();
}
BENCHMARK(BM_ReleaseRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
