/*
 * Builds the guided-render fixture and the pieces that tests send to the engine or compare with
 * it. make_guided_fixture extends a render fixture with the guide encoder: it pins the encoder in
 * the catalogue, writes the catalogue file, installs the music and encoder packs under a local
 * app-data folder, and makes a track with the Python fixture script. The request builders give
 * track-service JSON requests, and track_command_line wraps one request as a command line. The
 * reference functions run the same script to get expected latents and audio, and
 * write_reference_noise writes noise files with a receipt that lists them.
 */
#include "tests/support/guided_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/digest.h"
#include "engine/render/math.h"
#include "engine/render/tensor_file.h"
#include "engine/catalogue/music_files.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/files.h"

namespace tamberlin::testing {

namespace fs = std::filesystem;
using json::Value;

namespace {

// The files copied from the render fixture's models folder into the installed music pack.
const char* const kModelFiles[] = {"tokenizer.json", "t5.onnx", "dit.onnx", "dit.onnx.data", "decoder.onnx"};

// Wraps text in single quotes for a POSIX shell; an inner quote closes the quoting, adds an
// escaped quote and reopens, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void copy_into(const fs::path& from, const fs::path& folder) {
  fs::create_directories(folder);
  // Overwrites, so installing into a folder that already holds the file still succeeds.
  fs::copy_file(from, folder / from.filename(), fs::copy_options::overwrite_existing);
}

}  // namespace

// popen runs the command through the shell, hence the quoting. Output is collected until end of
// file. A non-zero exit status fails the test but the output is still returned, and a pipe that
// cannot be opened returns an empty string.
std::string run_guided_script(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 " +
                        shell_quoted(std::string(TAMBERLIN_SOURCE_DIR) + "/tests/fixtures/make_guided_models.py");
  for (const std::string& a : args) command += " " + shell_quoted(a);
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

void install_guided_packs(const GuidedFixture& f, const fs::path& app_data, bool music, bool encoder) {
  // Each pack goes under MusicFiles/<kind folder>/<identity>, both derived from the catalogue, so
  // the pins must already be set when this runs.
  const fs::path root = app_data / "Tamberlin/MusicFiles";
  const Catalogue& catalogue = f.render.catalogue;
  if (music) {
    const fs::path pack = root / std::string(music_pack_folder_name(ModelKind::SmallMusic)) /
                          pipeline_identity(catalogue, ModelKind::SmallMusic);
    for (const char* name : kModelFiles) copy_into(f.render.models / name, pack);
    // The receipt is derived from the catalogue's download list for the model. A failing ASSERT
    // returns from this function at once, leaving a pack partly installed.
    auto record = installation_receipt(catalogue, model_download_list(catalogue, ModelKind::SmallMusic));
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(write_file_bytes(pack / ".installed.json", *record));
  }
  if (encoder) {
    auto tool = audio_tool_files(catalogue, AudioToolKind::EncoderSmallMusic);
    ASSERT_TRUE(tool.has_value());
    // The encoder pack folder is named by the identity of the encoder's pinned files.
    const fs::path pack =
        root / std::string(audio_tool_folder_name(AudioToolKind::EncoderSmallMusic)) / audio_tool_identity(*tool);
    copy_into(f.encoder, pack);
    ASSERT_TRUE(write_file_bytes(pack / ".installed.json", write_audio_tool_pack(*tool)));
  }
}

GuidedFixture make_guided_fixture(const fs::path& root) {
  GuidedFixture f;
  f.render = make_render_fixture(root);
  f.encoder = root / "encoder" / "encoder.onnx";
  // Copied first, because the pin below is read from this copy.
  copy_into(fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/guided/encoder.onnx", root / "encoder");
  Catalogue& catalogue = f.render.catalogue;
  catalogue.tool_files[size_t(AudioToolKind::EncoderSmallMusic)] =
      std::vector<PackFile>{pin_of("encoder.onnx", read_file_bytes(f.encoder), "https://example.invalid/encoder")};
  f.render.catalogue_env = write_catalogue_file(catalogue, root / "catalogue.json");
  // Taken after the pin is set, so it matches the encoder pack folder installed below.
  f.encoder_id = audio_tool_identity(*audio_tool_files(catalogue, AudioToolKind::EncoderSmallMusic));
  f.app_data = root / "appdata";
  // Runs after the catalogue is written and the pin set, because the installed folders and
  // receipts come from the pinned files.
  install_guided_packs(f, f.app_data, true, true);
  f.track = root / "track.wav";
  run_guided_script({"track", f.track.string(), std::to_string(kTrackSeconds)});
  // Entries for the engine's environment: the catalogue file, the app-data root holding the
  // installed packs, a data root and a memory figure for the test.
  f.env = {f.render.catalogue_env, "LOCALAPPDATA=" + f.app_data.string(),
           "TAMBERLIN_DATA_ROOT=" + (root / "data").string(),
           "TAMBERLIN_TEST_AVAILABLE_MEMORY=" + std::to_string(kPlentyOfMemory)};
  // Waits for the file system's clock tick after the installs and the track are written, so the
  // verifier can cache the files.
  let_file_times_settle();
  return f;
}

namespace {

// The fields every track request shares; only "operation" differs between callers.
Value base_request(uint64_t request_id, const fs::path& source, const char* operation) {
  Value r = Value::object();
  r.set("schema", Value::string("tamberlin.track-service/1"));
  r.set("request_id", Value::unsigned_integer(request_id));
  r.set("source", Value::string(source.string()));
  r.set("operation", Value::string(operation));
  r.set("model", Value::string("small-music"));
  return r;
}

}  // namespace

// "seconds" is left out when not given; strength is always 0.5 for encoding.
Value encode_guide_request(uint64_t request_id, const fs::path& source, double offset, std::optional<double> seconds,
                           const fs::path& directory) {
  Value r = base_request(request_id, source, "encode_guide");
  r.set("offset", Value::f64(offset));
  if (seconds) r.set("seconds", Value::f64(*seconds));
  r.set("strength", Value::f64(0.5));
  r.set("directory", Value::string(directory.string()));
  return r;
}

Value guided_render_request(uint64_t request_id, const fs::path& source, double offset, double seconds,
                            double strength, uint64_t seed, const fs::path& directory) {
  Value r = base_request(request_id, source, "guided_render");
  r.set("offset", Value::f64(offset));
  r.set("seconds", Value::f64(seconds));
  r.set("strength", Value::f64(strength));
  r.set("prompt", Value::string(guided_prompt()));
  r.set("seed", Value::unsigned_integer(seed));
  r.set("directory", Value::string(directory.string()));
  return r;
}

// Copies the receipt artifact's fields under the stored guide's camel-case names; "encoder_id"
// becomes "windowsEncoderID" and the storage ID is fixed.
Value stored_guide_from_receipt(const Value& artifact) {
  Value g = Value::object();
  g.set("format", *artifact.find("format"));
  g.set("assetID", *artifact.find("asset_id"));
  g.set("storageID", Value::string("saved-guide-1"));
  g.set("model", *artifact.find("model"));
  g.set("sampleCount", *artifact.find("sample_count"));
  g.set("latentCount", *artifact.find("latent_count"));
  g.set("windowsEncoderID", *artifact.find("encoder_id"));
  g.set("sourceName", *artifact.find("source_name"));
  g.set("sourceOffset", *artifact.find("source_offset"));
  g.set("strength", *artifact.find("strength"));
  return g;
}

// One line of compact JSON ending in a newline: {"command":"track","request":…}.
std::string track_command_line(const Value& request) {
  Value c = Value::object();
  c.set("command", Value::string("track"));
  c.set("request", request);
  return json::to_compact(c) + "\n";
}

std::string guided_prompt() { return "warm analog synth pads with a slow evolving melody"; }

// Runs the script's "encode" step and reads back its result. Numbers are printed with 17
// significant digits so the script sees the same doubles, and "-" stands for no seconds. The
// script prints the latent count and frame count, and the latents come from the output file, which
// must hold 256 floats per latent.
ReferenceGuide reference_guide(const GuidedFixture& f, double offset, std::optional<double> seconds,
                               const fs::path& scratch) {
  const fs::path out = scratch / "reference-latents.f32";
  std::ostringstream offset_text;
  offset_text.precision(17);
  offset_text << offset;
  std::string seconds_text = "-";
  if (seconds) {
    std::ostringstream s;
    s.precision(17);
    s << *seconds;
    seconds_text = s.str();
  }
  std::istringstream printed(
      run_guided_script({"encode", f.encoder.string(), f.track.string(), offset_text.str(), seconds_text, out.string()}));
  ReferenceGuide reference;
  printed >> reference.latent_count >> reference.frames;
  const std::string bytes = read_file_bytes(out);
  reference.latents.resize(bytes.size() / 4);
  std::memcpy(reference.latents.data(), bytes.data(), reference.latents.size() * 4);
  EXPECT_EQ(reference.latents.size(), 256 * reference.latent_count);
  return reference;
}

// Runs the script's "render" step on the given guide with the fixed prompt name, and reads its
// output as raw 16-bit samples; a trailing odd byte is dropped.
std::vector<int16_t> reference_render(const GuidedFixture& f, const fs::path& guide, uint64_t seed, double strength,
                                      double seconds, const fs::path& scratch) {
  const fs::path out = scratch / "reference-render.i16";
  std::ostringstream strength_text, seconds_text;
  strength_text.precision(17);
  seconds_text.precision(17);
  strength_text << strength;
  seconds_text << seconds;
  run_guided_script({"render", f.render.models.string(), guide.string(), kGuidedPromptName, std::to_string(seed),
                     strength_text.str(), seconds_text.str(), out.string()});
  const std::string bytes = read_file_bytes(out);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Writes the initial noise from `seed` and seven step noises from `seed + 1`, each 256 × L
// standard normals, plus a receipt giving each file's name, size and SHA-256.
void write_reference_noise(const fs::path& folder, uint64_t seed, uint64_t L) {
  fs::create_directories(folder);
  Value artifacts = Value::array();
  auto add = [&](const std::string& name, const std::vector<float>& values) {
    const std::string bytes = encode_f32_le(values);
    ASSERT_TRUE(write_file_bytes(folder / name, bytes));
    Value a = Value::object();
    a.set("filename", Value::string(name));
    a.set("bytes", Value::unsigned_integer(bytes.size()));
    a.set("sha256", Value::string(sha256_hex(bytes)));
    artifacts.push(std::move(a));
  };
  NoiseGenerator initial = new_noise_generator(seed), steps = new_noise_generator(seed + 1);
  add("initial-noise.f32", fill_standard_normals(initial, 256 * L));
  // One generator serves all seven steps, so step i takes the draws that follow step i − 1.
  for (int i = 0; i < 7; ++i) add("step-noise-" + std::to_string(i) + ".f32", fill_standard_normals(steps, 256 * L));
  Value receipt = Value::object();
  receipt.set("artifacts", std::move(artifacts));
  ASSERT_TRUE(write_file_bytes(folder / "guided-receipt-mac.json", json::to_pretty(receipt)));
}

}  // namespace tamberlin::testing
