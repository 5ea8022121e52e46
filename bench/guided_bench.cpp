// Guided generation on the tiny stand-in models.
//  - Engine overhead of a guided render (the job's wall-clock time minus the time spent inside
//    ONNX Runtime's session runs), for the first and the second job of one process, beside the
//    same figure for a text-to-music render of the same length (20 s, 216 latents) and render
//    state. ONNX Runtime is bound before either, so no figure carries the library load; the
//    time spent creating sessions is shown apart ("..._session_ms"), since the guided road
//    builds every session per job.
//  - Peak resident memory of a whole "encode_guide" of a 3-minute track in an engine process,
//    against the same for a 5-second part and for a service that runs no job, the size the
//    decoded audio of 3 minutes would take at once, and the size of its latents.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/track_request.h"
#include "engine/guided/guided_product.h"
#include "engine/inference/runtime.h"
#include "engine/render/render.h"
#include "engine/render/render_state.h"
#include "platform/available_memory.h"
#include "tests/support/guided_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tamberlin::json::Value;

constexpr double kRenderSeconds = 20;

struct GuidedBench {
  fs::path root = fs::temp_directory_path() / ("tamberlin-guided-bench-" + std::to_string(::getpid()));
  tamberlin::testing::GuidedFixture fixture;
  double bind_seconds = 0;

  GuidedBench() {
    fixture = tamberlin::testing::make_guided_fixture(root / "fixture");
    // A track long enough for a 20-second part after the offset.
    tamberlin::testing::run_guided_script({"track", fixture.track.string(), "25"});
    ::setenv("LOCALAPPDATA", fixture.app_data.c_str(), 1);
    ::setenv("TAMBERLIN_DATA_ROOT", (root / "data").c_str(), 1);
    tamberlin::platform::set_available_memory_probe(
        [] { return tamberlin::Result<uint64_t>(tamberlin::testing::kPlentyOfMemory); });
    const Clock::time_point start = Clock::now();
    auto settings = tamberlin::bind_onnx_runtime((fixture.render.bundle / "runtime/libonnxruntime.so").string());
    if (!settings) std::abort();
    bind_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ~GuidedBench() { fs::remove_all(root); }
};

GuidedBench& bench() {
  static GuidedBench b;
  return b;
}

// Standard output goes to /dev/null while `f` runs (progress, phase and receipt lines).
template <class F>
auto quietly(F&& f) {
  std::cout.flush();
  int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  auto result = f();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  return result;
}

struct Overhead {
  double overhead = 0;  // wall minus session runs
  double sessions = 0;  // session creation
};

template <class F>
Overhead measure(F&& job) {
  const tamberlin::OrtTimeTotals before = tamberlin::ort_time_totals();
  const Clock::time_point start = Clock::now();
  job();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const tamberlin::OrtTimeTotals after = tamberlin::ort_time_totals();
  return Overhead{wall - (after.run_seconds - before.run_seconds), after.session_seconds - before.session_seconds};
}

Overhead guided_job(uint64_t id, const fs::path& folder) {
  GuidedBench& b = bench();
  auto request = tamberlin::track_request_from_value(
      tamberlin::testing::guided_render_request(id, b.fixture.track, 1.0, kRenderSeconds, 0.5, 42, folder));
  if (!request) std::abort();
  return measure([&] {
    auto outcome = quietly([&] {
      return tamberlin::create_music_from_track_in_service(b.fixture.render.catalogue, *request,
                                                           b.fixture.render.bundle, tamberlin::CancelFlag(), id);
    });
    if (!outcome) {
      std::fprintf(stderr, "guided render failed: %s\n", outcome.error().message.c_str());
      std::abort();
    }
  });
}

Overhead text_render(tamberlin::RenderState& state, const fs::path& out, const std::string& name) {
  GuidedBench& b = bench();
  tamberlin::Request q;
  q.schema = "tamberlin.native-request/1";
  q.model_directory = b.fixture.render.models;
  q.pipeline_id = b.fixture.render.pipeline_id;
  q.prompt = tamberlin::testing::guided_prompt();
  q.seed = 42;
  q.seconds = uint32_t(kRenderSeconds);
  q.output = out / (name + ".wav");
  q.receipt = out / (name + ".json");
  q.profile_prefix = out / (name + ".json");
  q.reference_cpu = true;
  return measure([&] {
    auto ok = quietly([&] { return tamberlin::run_native_request(b.fixture.render.catalogue,
                                                                 b.fixture.render.bundle, q, state); });
    if (!ok) {
      std::fprintf(stderr, "render failed: %s\n", ok.error().to_string().c_str());
      std::abort();
    }
  });
}

// The peak resident set ("VmHWM") of a running process, in bytes.
uint64_t process_peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  std::abort();
}

// Starts the test engine's service, sends "encode_guide" of `track` when given, waits for the
// job's final event (or for the service to be ready), reads the engine's peak resident set,
// then shuts it down.
uint64_t service_peak_rss(const std::optional<fs::path>& track, std::optional<double> seconds, const fs::path& folder) {
  GuidedBench& b = bench();
  std::vector<std::string> env_text(b.fixture.env.begin(), b.fixture.env.end());  // first entries win
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TAMBERLIN_TEST_ENGINE_EXE, bundle = b.fixture.render.bundle.string();
  std::string bundle_flag = "--bundle", serve = "--serve";
  char* argv[] = {program.data(), bundle_flag.data(), bundle.data(), serve.data(), nullptr};
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::string commands = "start\n";
  if (track)
    commands += tamberlin::testing::track_command_line(
        tamberlin::testing::encode_guide_request(1, *track, 0.0, seconds, folder));
  if (::write(in[1], commands.data(), commands.size()) != ssize_t(commands.size())) std::abort();
  const std::string awaited = track ? "\"event\":\"completed\"" : "\"event\":\"service_ready\"";
  std::string seen;
  char buffer[4096];
  while (seen.find(awaited) == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) std::abort();
    seen.append(buffer, size_t(n));
  }
  const uint64_t peak = process_peak_rss(pid);
  const std::string shutdown = "{\"command\":\"shutdown\"}\n";
  if (::write(in[1], shutdown.data(), shutdown.size()) != ssize_t(shutdown.size())) std::abort();
  ::close(in[1]);
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  if (track && !fs::exists(folder / "guide.safetensors")) std::abort();
  return peak;
}

void BM_EncodeGuidePeakMemory(benchmark::State& s) {
  GuidedBench& b = bench();
  const fs::path long_track = b.root / "three-minutes.wav";
  tamberlin::testing::run_guided_script({"track", long_track.string(), "180"});
  uint64_t whole = 0, part = 0, idle = 0;
  for (auto _ : s) {
    fs::remove_all(b.root / "rss");
    idle = service_peak_rss(std::nullopt, std::nullopt, b.root / "rss" / "idle");
    whole = service_peak_rss(long_track, std::nullopt, b.root / "rss" / "whole");
    part = service_peak_rss(long_track, 5.0, b.root / "rss" / "part");
  }

  const double mib = 1024.0 * 1024.0;
  const uint64_t frames = 180 * 44100, latents = (frames + 4095) / 4096;
  s.counters["peak_rss_idle_service_MiB"] = double(idle) / mib;
  s.counters["peak_rss_3min_MiB"] = double(whole) / mib;
  s.counters["peak_rss_5s_MiB"] = double(part) / mib;
  s.counters["growth_MiB"] = (double(whole) - double(part)) / mib;
  s.counters["decoded_audio_3min_MiB"] = double(frames * 2 * 4) / mib;
  s.counters["latents_f32_MiB"] = double(latents * 256 * 4) / mib;
}
BENCHMARK(BM_EncodeGuidePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GuidedRenderOverheadFirstAndSecond(benchmark::State& s) {
  GuidedBench& b = bench();
  Overhead first, second;
  for (auto _ : s) {
    const fs::path out = b.root / "guided";
    fs::remove_all(out);
    Overhead one = guided_job(1, out / "first");
    Overhead two = guided_job(2, out / "second");
    first.overhead += one.overhead, first.sessions += one.sessions;
    second.overhead += two.overhead, second.sessions += two.sessions;
  }
  const double n = double(s.iterations());
  s.counters["bind_ms"] = b.bind_seconds * 1e3;
  s.counters["first_overhead_ms"] = first.overhead / n * 1e3;
  s.counters["second_overhead_ms"] = second.overhead / n * 1e3;
  s.counters["first_session_ms"] = first.sessions / n * 1e3;
  s.counters["second_session_ms"] = second.sessions / n * 1e3;
}
BENCHMARK(BM_GuidedRenderOverheadFirstAndSecond)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TextRenderOverheadFirstAndSecond(benchmark::State& s) {
  GuidedBench& b = bench();
  Overhead first, second;
  for (auto _ : s) {
    const fs::path out = b.root / "text";
    fs::remove_all(out);
    fs::create_directories(out);
    tamberlin::RenderState state;
    Overhead one = text_render(state, out, "first");
    Overhead two = text_render(state, out, "second");
    tamberlin::release_render_state(state);
    first.overhead += one.overhead, first.sessions += one.sessions;
    second.overhead += two.overhead, second.sessions += two.sessions;
  }
  const double n = double(s.iterations());
  s.counters["first_overhead_ms"] = first.overhead / n * 1e3;
  s.counters["second_overhead_ms"] = second.overhead / n * 1e3;
  s.counters["first_session_ms"] = first.sessions / n * 1e3;
  s.counters["second_session_ms"] = second.sessions / n * 1e3;
}
BENCHMARK(BM_TextRenderOverheadFirstAndSecond)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
