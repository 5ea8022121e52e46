// Start-up time of the service (process start to the "service_ready" line) and the
// rate of "release" round trips on one running service.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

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
