// Engine overhead of a text-to-music render on the tiny stand-in models: the render's
// wall-clock time minus the time ONNX Runtime spent in model runs (from the sessions'
// profiles), for the first and the second render of one render state. Goal: the second
// render's overhead at most 10% of the first's (counter "second_over_first").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "engine/render/render.h"

namespace {

namespace fs = std::filesystem;
using tamberlin::json::Value;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A bundle, the stand-in models and a catalogue pinning them, made by the fixture generator.
struct RenderBundle {
  fs::path root = fs::temp_directory_path() / ("tamberlin-render-bench-" + std::to_string(::getpid()));
  tamberlin::Catalogue catalogue = tamberlin::builtin_catalogue();
  std::string pipeline_id;

  RenderBundle() {
    fs::remove_all(root);
    fs::create_directories(root / "bundle/runtime");
    fs::copy_file(fs::path(TAMBERLIN_SOURCE_DIR) / "third_party/onnxruntime/lib/libonnxruntime.so",
                  root / "bundle/runtime/libonnxruntime.so");
    const std::string generator = std::string("/usr/bin/python3 ") + TAMBERLIN_SOURCE_DIR +
                                  "/tests/fixtures/make_render_models.py ";
    const std::string r = root.string();
    if (std::system((generator + "models " + r + "/models").c_str()) != 0 ||
        std::system((generator + "catalogue " + r + "/bundle " + r + "/models " + r + "/catalogue.json > " + r +
                     "/pipeline")
                        .c_str()) != 0)
      std::abort();
    auto parsed = tamberlin::json::parse(read_text(root / "catalogue.json"));
    if (!parsed) std::abort();
    for (size_t i = 0; i < 2; ++i) catalogue.descriptors[i] = parsed->find("descriptors")->items()[i].text();
    pipeline_id = tamberlin::pipeline_identity(catalogue, tamberlin::ModelKind::SmallMusic);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the file times settle
  }
  ~RenderBundle() { fs::remove_all(root); }

  tamberlin::Request request(const std::string& name) const {
    tamberlin::Request q;
    q.schema = "tamberlin.native-request/1";
    q.model_directory = root / "models";
    q.pipeline_id = pipeline_id;
    q.prompt = "warm analog synth pads with a slow evolving melody";
    q.seed = 42;
    q.seconds = 20;
    q.output = root / "out" / (name + ".wav");
    q.receipt = root / "out" / (name + ".json");
    q.profile_prefix = root / "out" / (name + ".json");
    q.reference_cpu = true;
    return q;
  }
};

// Seconds ONNX Runtime spent in model runs, from the "model_run" events of a profile.
double model_run_seconds(const fs::path& profile) {
  auto events = tamberlin::json::parse(read_text(profile));
  if (!events || !events->is_array()) std::abort();
  double micros = 0;
  for (const Value& e : events->items()) {
    const Value* name = e.find("name");
    if (name && name->text() == "model_run") micros += std::stod(e.find("dur")->text());
  }
  return micros / 1e6;
}

// Renders once (phase and receipt lines go to /dev/null) and returns the overhead in seconds.
double render_overhead(const RenderBundle& bundle, tamberlin::RenderState& state, const std::string& name) {
  std::cout.flush();
  int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  auto ok = tamberlin::run_native_request(bundle.catalogue, bundle.root / "bundle", bundle.request(name), state);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  if (!ok) {
    std::fprintf(stderr, "render failed: %s\n", ok.error().to_string().c_str());
    std::abort();
  }
  auto receipt = tamberlin::json::parse(read_text(bundle.root / "out" / (name + ".json")));
  double inside = 0;
  for (const auto& m : receipt->find("profiles")->members()) inside += model_run_seconds(m.value.find("file")->text());
  return std::stod(receipt->find("wall_seconds")->text()) - inside;
}

void BM_RenderOverheadFirstAndSecond(benchmark::State& s) {
  static RenderBundle bundle;
  double first = 0, second = 0;
  for (auto _ : s) {
    fs::remove_all(bundle.root / "out");
    fs::create_directories(bundle.root / "out");
    tamberlin::RenderState state;
    first += render_overhead(bundle, state, "first");
    second += render_overhead(bundle, state, "second");
    tamberlin::release_render_state(state);
  }
  const double n = double(s.iterations());
  s.counters["first_overhead_ms"] = first / n * 1e3;
  s.counters["second_overhead_ms"] = second / n * 1e3;
  s.counters["second_over_first"] = second / first;
}
BENCHMARK(BM_RenderOverheadFirstAndSecond)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
