// Engine overhead of a text-to-music render on the tiny stand-in models: the render's
// wall-clock time minus the time ONNX Runtime spent in model runs (from the sessions'
// profiles).
// - First and second render of one state, 20 seconds: the second render's overhead at most
//   10% of the first's ("second_over_first").
// - One render state with the text cache on renders once ("first": files hashed, text
//   cache written) and then three more times ("later": verifier and text cache hits), for
//   a 20-second and a 120-second clip in every iteration. Goal: the later overhead grows
//   from 20 s to 120 s no faster than the time inside the models
//   ("overhead_growth_over_model_growth" at most 1). The absolute overheads are reported so
//   that a change can be compared with the figures measured before it.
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

constexpr int kLaterRenders = 3;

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
    ::setenv("TAMBERLIN_DATA_ROOT", (root / "data").c_str(), 1);  // the text cache lives here
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // let the file times settle
  }
  ~RenderBundle() { fs::remove_all(root); }

  tamberlin::Request request(const std::string& name, uint32_t seconds) const {
    tamberlin::Request q;
    q.schema = "tamberlin.native-request/1";
    q.model_directory = root / "models";
    q.pipeline_id = pipeline_id;
    q.prompt = "warm analog synth pads with a slow evolving melody";
    q.seed = 42;
    q.seconds = seconds;
    q.output = root / "out" / (name + ".wav");
    q.receipt = root / "out" / (name + ".json");
    q.profile_prefix = root / "out" / (name + ".json");
    q.reference_cpu = true;
    return q;
  }
};

const RenderBundle& render_bundle() {
  static RenderBundle bundle;
  return bundle;
}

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

struct RenderTime {
  double overhead = 0;  // wall-clock time outside model runs
  double inside = 0;    // time inside model runs
  RenderTime& operator+=(const RenderTime& o) {
    overhead += o.overhead;
    inside += o.inside;
    return *this;
  }
};

// Renders once (phase and receipt lines go to /dev/null) and splits its time.
RenderTime render_once(const RenderBundle& bundle, tamberlin::RenderState& state, const std::string& name,
                       uint32_t seconds) {
  std::cout.flush();
  int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  auto ok = tamberlin::run_native_request(bundle.catalogue, bundle.root / "bundle", bundle.request(name, seconds),
                                          state);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  if (!ok) {
    std::fprintf(stderr, "render failed: %s\n", ok.error().to_string().c_str());
    std::abort();
  }
  auto receipt = tamberlin::json::parse(read_text(bundle.root / "out" / (name + ".json")));
  RenderTime t;
  for (const auto& m : receipt->find("profiles")->members()) t.inside += model_run_seconds(m.value.find("file")->text());
  t.overhead = std::stod(receipt->find("wall_seconds")->text()) - t.inside;
  return t;
}

struct Series {
  RenderTime first, later;
};

// One render state: a first render and the later ones, all of one duration.
void render_series(const RenderBundle& bundle, uint32_t seconds, Series& totals) {
  fs::remove_all(bundle.root / "out");
  fs::remove_all(bundle.root / "data");
  fs::create_directories(bundle.root / "out");
  tamberlin::RenderState state;
  state.text_cache = true;
  const std::string tag = std::to_string(seconds) + "s-";
  totals.first += render_once(bundle, state, tag + "first", seconds);
  for (int k = 0; k < kLaterRenders; ++k) totals.later += render_once(bundle, state, tag + "later", seconds);
  tamberlin::release_render_state(state);
}

// The first and the second render of one state, 20 seconds, without the text cache.
// Goal: the second render's overhead at most 10% of the first's ("second_over_first").
void BM_RenderOverheadFirstAndSecond(benchmark::State& s) {
  const RenderBundle& bundle = render_bundle();
  double first = 0, second = 0;
  for (auto _ : s) {
    fs::remove_all(bundle.root / "out");
    fs::create_directories(bundle.root / "out");
    tamberlin::RenderState state;
    first += render_once(bundle, state, "first", 20).overhead;
    second += render_once(bundle, state, "second", 20).overhead;
    tamberlin::release_render_state(state);
  }
  const double n = double(s.iterations());
  s.counters["first_overhead_ms"] = first / n * 1e3;
  s.counters["second_overhead_ms"] = second / n * 1e3;
  s.counters["second_over_first"] = second / first;
}
BENCHMARK(BM_RenderOverheadFirstAndSecond)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RenderOverhead20sAnd120s(benchmark::State& s) {
  const RenderBundle& bundle = render_bundle();
  Series short_clip, long_clip;
  for (auto _ : s) {
    render_series(bundle, 20, short_clip);
    render_series(bundle, 120, long_clip);
  }
  const double n = double(s.iterations()), later_n = n * kLaterRenders;
  s.counters["first_overhead_20s_ms"] = short_clip.first.overhead / n * 1e3;
  s.counters["first_inside_20s_ms"] = short_clip.first.inside / n * 1e3;
  s.counters["later_overhead_20s_ms"] = short_clip.later.overhead / later_n * 1e3;
  s.counters["later_inside_20s_ms"] = short_clip.later.inside / later_n * 1e3;
  s.counters["first_overhead_120s_ms"] = long_clip.first.overhead / n * 1e3;
  s.counters["first_inside_120s_ms"] = long_clip.first.inside / n * 1e3;
  s.counters["later_overhead_120s_ms"] = long_clip.later.overhead / later_n * 1e3;
  s.counters["later_inside_120s_ms"] = long_clip.later.inside / later_n * 1e3;
  s.counters["later_over_first_20s"] = (short_clip.later.overhead / kLaterRenders) / short_clip.first.overhead;
  const double overhead_growth = long_clip.later.overhead / short_clip.later.overhead;
  const double model_growth = long_clip.later.inside / short_clip.later.inside;
  s.counters["overhead_growth"] = overhead_growth;
  s.counters["model_growth"] = model_growth;
  s.counters["overhead_growth_over_model_growth"] = overhead_growth / model_growth;
}
BENCHMARK(BM_RenderOverhead20sAnd120s)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
