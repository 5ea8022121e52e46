/*
 * Lays out a render test area: a bundle with the ONNX Runtime library copied into runtime/, a
 * models folder filled from the fixture sources, and a catalogue whose first two descriptors list
 * the runtime entries and those model files. make_render_fixture builds the folders and then calls
 * repin_models, which reads the model files as they are at that moment, so it must run after every
 * copy or replacement. The request and command helpers turn the fixture into a one-line render
 * command, and wav_samples reads the PCM data back.
 */
#include "tests/support/render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"

namespace tamberlin::testing {

namespace fs = std::filesystem;

namespace {

const char* const kModelFiles[] = {"tokenizer.json", "t5.onnx", "dit.onnx", "dit.onnx.data", "decoder.onnx"};

// The tokenizer comes from the tokenizer fixtures; every other model file comes from the render
// fixtures.
fs::path fixture_source(const std::string& name) {
  fs::path dir = fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures";
  return name == "tokenizer.json" ? dir / "tokenizer" / name : dir / "render" / name;
}

// The runtime entries stand as in the shipped descriptors; the platform rule pins the
// library this platform uses in their place.
std::string stand_in_descriptor(const fs::path& models, const std::vector<std::string>& files) {
  std::string entries = descriptor_entry("runtime/onnxruntime.dll", "windows library", false) +
                        descriptor_entry("runtime/DirectML.dll", "windows library", false);
  // Only the final entry gets true as its last argument, so for five files only i = 4 is flagged.
  for (size_t i = 0; i < files.size(); ++i)
    entries += descriptor_entry("models/" + files[i], read_file_bytes(models / files[i]), i + 1 == files.size());
  return descriptor_with(entries);
}

}  // namespace

RenderFixture make_render_fixture(const fs::path& root) {
  RenderFixture f;
  f.root = root;
  // copy_file refuses an existing target by default, so anything left by an earlier run is removed
  // first.
  fs::remove_all(root);
  f.bundle = root / "bundle";
  f.models = root / "models";
  fs::create_directories(f.bundle / "runtime");
  fs::create_directories(f.models);
  // A copy, not a link: tests running beside this one must not see the file times change.
  fs::copy_file(TAMBERLIN_ORT_LIBRARY, f.bundle / "runtime/libonnxruntime.so");
  for (const char* name : kModelFiles) fs::copy_file(fixture_source(name), f.models / name);

  f.catalogue = builtin_catalogue();  // its platform rules pin the real library
  repin_models(f, std::vector<std::string>(std::begin(kModelFiles), std::end(kModelFiles)));
  return f;
}

void repin_models(RenderFixture& f, const std::vector<std::string>& model_files) {
  // Overwrites the first two descriptors, so the catalogue must already hold at least two; the
  // second differs from the first only by a trailing space.
  f.catalogue.descriptors[0] = stand_in_descriptor(f.models, model_files);
  f.catalogue.descriptors[1] = f.catalogue.descriptors[0] + " ";
  f.catalogue_env = write_catalogue_file(f.catalogue, f.root / "catalogue.json");
  f.pipeline_id = pipeline_identity(f.catalogue, ModelKind::SmallMusic);
  let_file_times_settle();
}

json::Value render_request_json(const RenderFixture& fixture, const fs::path& out, const std::string& name,
                                uint64_t seed) {
  using json::Value;
  Value r = Value::object();
  r.set("schema", Value::string("tamberlin.native-request/1"));
  r.set("model", Value::string("small-music"));
  r.set("model_directory", Value::string(fixture.models.string()));
  r.set("pipeline_id", Value::string(fixture.pipeline_id));
  r.set("prompt", Value::string("warm analog synth pads with a slow evolving melody"));
  r.set("seed", Value::unsigned_integer(seed));
  r.set("seconds", Value::unsigned_integer(20));
  r.set("output", Value::string((out / (name + ".wav")).string()));
  r.set("receipt", Value::string((out / (name + ".json")).string()));
  // The profiles folder is created here, since the request only names a file prefix inside it.
  fs::create_directories(out / "profiles");
  r.set("profile_prefix", Value::string((out / "profiles" / (name + ".json")).string()));
  r.set("reference_cpu", Value::boolean(true));
  return r;
}

std::string render_command_line(uint64_t request_id, const json::Value& request) {
  json::Value c = json::Value::object();
  c.set("command", json::Value::string("render"));
  c.set("request_id", json::Value::unsigned_integer(request_id));
  c.set("request", request);
  // Compact JSON plus a newline keeps each command on exactly one line.
  return json::to_compact(c) + "\n";
}

std::vector<int16_t> wav_samples(const std::string& wav_bytes) {
  // A buffer shorter than the header gives no samples, and an odd trailing byte is dropped, so 49
  // bytes give 2 samples.
  if (wav_bytes.size() < 44) return {};
  std::vector<int16_t> samples((wav_bytes.size() - 44) / 2);
  std::memcpy(samples.data(), wav_bytes.data() + 44, samples.size() * 2);
  return samples;
}

}  // namespace tamberlin::testing
