// Preparation throughput of a generated FP16 model compared with a plain copy of the same
// file, and the peak resident memory of the preparing process. Each run happens in a
// child process so that its peak memory is its own, and starts after the system has
// written out what earlier runs left unwritten. Preparation must flush its output to the
// disk, so it is also compared with a copy that does the same. Models are made in a
// temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/preparation/streaming_conversion.h"

namespace {

namespace fs = std::filesystem;
using tamberlin::ByteBuffer;

constexpr uint64_t kTensorBytes = 32ull << 20;

fs::path temp_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "prep_bench.XXXXXX").string();
    return fs::path(mkdtemp(pattern.data()));
  }();
  return root;
}

// A model of FP16 initializers of 32 MiB each, about `total` bytes in all, written in pieces.
fs::path make_model(uint64_t total) {
  const fs::path path = temp_root() / ("source-" + std::to_string(total >> 20) + "m.onnx");
  if (fs::exists(path)) return path;
  const uint64_t tensors = total / kTensorBytes;
  std::vector<ByteBuffer> heads;
  uint64_t graph_length = 0;
  for (uint64_t i = 0; i < tensors; ++i) {
    ByteBuffer tensor;
    tamberlin::put_varint_field(1, kTensorBytes / 2, tensor);
    tamberlin::put_varint_field(2, 10, tensor);
    tamberlin::put_bytes_field(8, 2, "blocks." + std::to_string(i) + ".weight", tensor);
    const ByteBuffer raw = tamberlin::field_header(9, kTensorBytes);
    tensor.insert(tensor.end(), raw.begin(), raw.end());
    ByteBuffer head = tamberlin::field_header(5, tensor.size() + kTensorBytes);
    head.insert(head.end(), tensor.begin(), tensor.end());
    graph_length += head.size() + kTensorBytes;
    heads.push_back(std::move(head));
  }
  std::ofstream out(path, std::ios::binary);
  ByteBuffer top;
  tamberlin::put_varint_field(1, 8, top);
  const ByteBuffer graph = tamberlin::field_header(7, graph_length);
  top.insert(top.end(), graph.begin(), graph.end());
  out.write(reinterpret_cast<const char*>(top.data()), static_cast<std::streamsize>(top.size()));
  std::vector<char> payload(1 << 20);
  for (size_t i = 0; i < payload.size(); i += 2) {
    payload[i] = static_cast<char>(i * 13);
    payload[i + 1] = static_cast<char>(0x30 + (i >> 11) % 16);  // finite, varied halves
  }
  for (const ByteBuffer& head : heads) {
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    for (uint64_t done = 0; done < kTensorBytes; done += payload.size()) out.write(payload.data(), payload.size());
  }
  return path;
}

bool plain_copy(const fs::path& from, const fs::path& to, bool flush) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> buffer(1 << 20);
  bool ok = in >= 0 && out >= 0;
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = ::write(out, buffer.data(), static_cast<size_t>(n)) == n;
  }
  if (ok && flush) ok = ::fsync(out) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

struct ChildRun {
  double seconds = 0;
  double peak_rss_mib = 0;
  bool ok = false;
};

// Runs the job in a child process; reports its wall time and peak resident memory.
template <typename Job>
ChildRun run_in_child(Job job) {
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(job() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_mib = usage.ru_maxrss / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::map<int64_t, double> copy_seconds, flushed_copy_seconds;

// Arguments: the model size in MiB, and 1 when the copy is flushed to the disk.
void BM_PlainCopy(benchmark::State& state) {
  const uint64_t total = static_cast<uint64_t>(state.range(0)) << 20;
  const bool flush = state.range(1) != 0;
  const fs::path source = make_model(total);
  const fs::path target = temp_root() / "copy.onnx";
  for (auto _ : state) {
    const ChildRun run = run_in_child([&] { return plain_copy(source, target, flush); });
    if (!run.ok) state.SkipWithError("copy failed");
    state.SetIterationTime(run.seconds);
    (flush ? flushed_copy_seconds : copy_seconds)[state.range(0)] = run.seconds;
    state.counters["peak_rss_mib"] = run.peak_rss_mib;
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(source)));
}

void BM_PrepareDit(benchmark::State& state) {
  const uint64_t total = static_cast<uint64_t>(state.range(0)) << 20;
  const fs::path source = make_model(total);
  const fs::path target = temp_root() / "dit.onnx";
  const tamberlin::PreparationFlags flags{.convert_fp16 = true, .write_external_data = true, .externalize_all = true};
  for (auto _ : state) {
    const ChildRun run = run_in_child([&] {
      auto result = tamberlin::prepare_onnx_file(source, target, flags, tamberlin::CancelFlag());
      if (!result) std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
      return result.has_value();
    });
    if (!run.ok) state.SkipWithError("preparation failed");
    state.SetIterationTime(run.seconds);
    state.counters["peak_rss_mib"] = run.peak_rss_mib;
    if (copy_seconds.contains(state.range(0))) state.counters["ratio_to_copy"] = copy_seconds[state.range(0)] / run.seconds;
    if (flushed_copy_seconds.contains(state.range(0)))
      state.counters["ratio_to_flushed_copy"] = flushed_copy_seconds[state.range(0)] / run.seconds;
  }
  fs::remove(target);
  fs::remove(temp_root() / "dit.onnx.data");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(source)));
}

// Sizes in MiB: the 2 GiB model and one four times smaller.
BENCHMARK(BM_PlainCopy)->Args({2048, 0})->Args({2048, 1})->Args({512, 0})->Args({512, 1})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareDit)->Arg(2048)->Arg(512)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(temp_root());
  return 0;
}
