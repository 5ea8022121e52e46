// Text-to-music renders of the real process with the test catalogue and the tiny stand-in
// models: outputs checked against a numpy reference, retained state across service
// renders, the request refusals and failures that must leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/window_json.h"
#include "engine/catalogue/digest.h"
#include "engine/render/math.h"
#include "tests/e2e/process.h"
#include "tests/support/render_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The latent length the receipt must report, and the length from which the expected decoder
// windows are planned with plan_decoder_windows.
constexpr uint64_t kL = 216;
// The seed of every render here; the service test adds one to it to get output that must differ.
constexpr uint64_t kSeed = 1234567;

// Splits on '\n' only, so a last line without a newline is still kept and a trailing newline adds
// no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Records a non-fatal failure showing the text and returns a default Value, so a bad line doesn't
// stop the checks that follow.
Value parse_or_fail(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The phase lines of a plain render, in order: four setup phases, eight sampling steps, the
// decoder start, its five windows and the save. That is 19 lines in all, and the receipt line
// comes after them.
std::vector<std::string> expected_phases() {
  std::vector<std::string> phases = {"verify_native_assets", "prepare_tokens_and_device", "text_encoder",
                                     "load_dit"};
  for (int k = 1; k <= 8; ++k) phases.push_back("sampling_" + std::to_string(k) + "/8");
  phases.push_back("decode_cpu");
  for (int k = 1; k <= 5; ++k) phases.push_back("decode_cpu_" + std::to_string(k) + "/5");
  phases.push_back("save_wav");
  return phases;
}

// mode_args follow the bundle flag. env is taken by value, so the caller's entries are kept and
// the catalogue variable and the fixture's data root are added after them.
ProcessResult run_test_engine(const RenderFixture& f, std::vector<std::string> mode_args, const std::string& input,
                              std::vector<std::string> env = {}) {
  std::vector<std::string> args = {"--bundle", f.bundle.string()};
  args.insert(args.end(), mode_args.begin(), mode_args.end());
  env.push_back(f.catalogue_env);
  env.push_back("TAMBERLIN_DATA_ROOT=" + (f.root / "data").string());
  return run_process(TAMBERLIN_TEST_ENGINE_EXE, args, input, ProcessOptions{false, env});
}

// The request file sits under the fixture root, not the output folder, so checks that compare the
// output folder before and after a render never see it. Each call truncates and rewrites it, and
// "start\n" answers the supervisor handshake.
ProcessResult request_render(const RenderFixture& f, const Value& request, std::vector<std::string> env = {}) {
  fs::path file = f.root / "request.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json::to_compact(request);
  return run_test_engine(f, {"--request", file.string()}, "start\n", std::move(env));
}

// The files a folder holds, by name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Checks a 44-byte header for 16-bit stereo PCM at 44100 Hz: byte rate 44100 × 2 channels × 2
// bytes = 176400 and block align 4, so the data is frames × 4 bytes. Example: 882000 frames give a
// 3,528,044-byte file with a RIFF size of 3,528,036.
void expect_wav_header(const std::string& wav, uint64_t frames) {
  ASSERT_EQ(wav.size(), 44 + frames * 4);
  // Assembles a little-endian value byte by byte, so the result does not depend on the host's byte
  // order.
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8 | uint32_t(uint8_t(wav[at + 2])) << 16 |
           uint32_t(uint8_t(wav[at + 3])) << 24;
  };
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(wav[at]) | uint8_t(wav[at + 1]) << 8); };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);       // integer PCM
  EXPECT_EQ(u16(22), 2);       // channels
  EXPECT_EQ(u32(24), 44100u);  // rate
  EXPECT_EQ(u32(28), 176400u);
  EXPECT_EQ(u16(32), 4);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), frames * 4);
}

// What the render must produce, computed by the fixture script from the formulas alone:
// the schedule, the seeded noise, the latent the update steps reach from the DiT outputs
// traced in `trace`, and the samples of the whole render through numpy stand-ins.
fs::path formula_reference(const RenderFixture& f, uint64_t seed, const fs::path& trace) {
  // Runs the fixture script in its reference mode on the models, the seed and the engine's trace
  // folder, writing into the fixture's reference folder. A non-zero exit only fails an
  // expectation, and the path is returned either way.
  fs::path out = f.root / "reference";
  ProcessResult r = run_process("/usr/bin/python3",
                                {std::string(TAMBERLIN_SOURCE_DIR) + "/tests/fixtures/make_render_models.py",
                                 "reference", f.models.string(), "plain", std::to_string(seed), "20", trace.string(),
                                 out.string()},
                                "");
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// Copies raw bytes into int16 samples in host byte order; an odd trailing byte is dropped.
std::vector<int16_t> read_i16(const fs::path& path) {
  std::string bytes = read_file_bytes(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST(Render, RequestFileRenderMatchesNumpyReference) {
  RenderFixture f = make_render_fixture(test_temp_dir("fixture"));
  fs::path out = test_temp_dir("out");
  Value request = render_request_json(f, out, "clip", kSeed);
  // With trace_dir set, the engine writes its traced tensors and tokens.json into this nested
  // folder, which the checks below read.
  request.set("trace_dir", Value::string((out / "trace" / "deep").string()));
  ProcessResult r = request_render(f, request);
  ASSERT_EQ(r.status, 0) << r.err;

  // One phase line per stage, then the receipt as the last line, equal to the file.
  std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> phases = expected_phases();
  // 19 phase lines plus one receipt line, so any extra output line fails here.
  ASSERT_EQ(lines.size(), phases.size() + 1) << r.out;
  for (size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(lines[i], "{\"phase\":\"" + phases[i] + "\"}");
  // The receipt is the last stdout line and must equal the receipt file once printed in pretty
  // form, byte for byte.
  Value receipt = parse_or_fail(lines.back());
  EXPECT_EQ(json::to_pretty(receipt), read_file_bytes(out / "clip.json"));

  // The sampler's numbers, bit for bit: the schedule in the receipt, the noise it drew and
  // the latent its update steps reached.
  const fs::path trace = out / "trace" / "deep";
  const fs::path reference = formula_reference(f, kSeed, trace);
  std::string schedule_bits;
  // Each schedule entry is parsed from its printed text back to float and appended in host byte
  // order, so the match with schedule.f32 holds only if the printed text round-trips to the same
  // float.
  for (const Value& t : receipt.find("schedule")->items()) {
    const float value = std::stof(t.text());
    schedule_bits.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  EXPECT_EQ(schedule_bits, read_file_bytes(reference / "schedule.f32")) << "schedule";
  // Two whole-render tensors plus the noises of steps 0 to 6, all compared byte for byte rather
  // than within a tolerance.
  std::vector<std::string> exact = {"initial-noise.f32", "final-latents.f32"};
  for (int i = 0; i < 7; ++i) exact.push_back("step-noise-" + std::to_string(i) + ".f32");
  for (const std::string& name : exact) {
    // The engine writes final-latents.f32 while the reference script writes final-latent.f32.
    const std::string expected_name = name == "final-latents.f32" ? "final-latent.f32" : name;
    const std::string engine = read_file_bytes(trace / name), expected = read_file_bytes(reference / expected_name);
    // Sizes are compared first, so a length difference is reported on its own instead of as a
    // differing byte string.
    ASSERT_EQ(engine.size(), expected.size()) << name;
    EXPECT_TRUE(engine == expected) << name << " differs from the reference";
  }
  // The noise file of the eighth step must exist and be empty.
  EXPECT_EQ(fs::file_size(trace / "step-noise-7.f32"), 0u);

  // The WAV: header, length, digest, and the samples of the numpy reference render.
  std::string wav = read_file_bytes(out / "clip.wav");
  // 882000 frames at 44100 Hz are 20 seconds of stereo audio.
  expect_wav_header(wav, 882000);
  std::vector<int16_t> expected = read_i16(reference / "pcm.i16");
  std::vector<int16_t> actual = wav_samples(wav);
  ASSERT_EQ(actual.size(), expected.size());
  // Every sample may differ from the reference by at most one; this counts how many differ at all.
  size_t off_by_one = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_LE(std::abs(int(actual[i]) - int(expected[i])), 1) << "sample " << i;
    off_by_one += actual[i] != expected[i];
  }
  EXPECT_LT(off_by_one, actual.size() / 100);  // rounding of ulp-sized differences

  EXPECT_EQ(names_in(trace).size(), 22u);  // 21 tensors and tokens.json
  Value tokens = parse_or_fail(read_file_bytes(trace / "tokens.json"));
  EXPECT_EQ(tokens.find("input_ids")->items().size(), 256u);

  // The receipt's parts.
  EXPECT_EQ(receipt.find("schema")->text(), "tamberlin.native-render/1");
  EXPECT_EQ(receipt.find("pipeline_id")->text(), f.pipeline_id);
  // A one-shot render has nothing verified before it, so it must hash the assets.
  EXPECT_NE(receipt.find("verification_hashed_bytes")->text(), "0");
  // A request render keeps none of the three sessions.
  EXPECT_EQ(json::to_compact(*receipt.find("retained_sessions")), R"({"t5":false,"dit":false,"decoder":false})");
  EXPECT_EQ(json::to_compact(*receipt.find("text_cache")).substr(0, 49),
            R"({"enabled":false,"hit":false,"status":"disabled",)");
  // The decoder windows planned for a latent length of 216 must appear in the receipt exactly as
  // windows_to_json prints them.
  EXPECT_EQ(*receipt.find("decoder_windows"), windows_to_json(plan_decoder_windows(kL)));
  EXPECT_EQ(receipt.find("latent_length")->text(), "216");
  const Value& audio = *receipt.find("audio");
  EXPECT_EQ(audio.find("frames")->text(), "882000");
  EXPECT_EQ(audio.find("file")->text(), (out / "clip.wav").string());
  EXPECT_EQ(audio.find("sha256")->text(), sha256_hex(wav));
  std::vector<std::string> keys;
  // Member order is checked as well as presence: t5, then dit, then decoder.
  for (const auto& m : receipt.find("profiles")->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"t5", "dit", "decoder"}));
  // The per-stage timings must add up to the wall time within 1e-6 seconds.
  double sum = 0;
  for (const auto& m : receipt.find("timings")->members()) sum += std::stod(m.value.text());
  EXPECT_NEAR(sum, std::stod(receipt.find("wall_seconds")->text()), 1e-6);
  // A find result of 0 means the adapter name starts with "none"; the test host has no display
  // device.
  EXPECT_EQ(receipt.find("adapter")->find("name")->text().find("none"), 0u) << "no display device here";
}

TEST(Render, ServiceKeepsVerifiedFilesAndTextCacheBetweenRenders) {
  RenderFixture f = make_render_fixture(test_temp_dir("fixture"));
  fs::path out = test_temp_dir("out");
  // The first render's trace folder receives t5-hidden.f32, which request 3 reads as its
  // conditioning file, so request 3 must come after request 1.
  Value first = render_request_json(f, out, "first", kSeed);
  first.set("trace_dir", Value::string((out / "trace").string()));
  Value conditioned = render_request_json(f, out, "conditioned", kSeed);
  conditioned.set("conditioning_file", Value::string((out / "trace" / "t5-hidden.f32").string()));
  // Four render commands with ids 1 to 4 in one service session, then a shutdown; "other" uses the
  // next seed.
  std::string input = "start\n" + render_command_line(1, first) +
                      render_command_line(2, render_request_json(f, out, "second", kSeed)) +
                      render_command_line(3, conditioned) +
                      render_command_line(4, render_request_json(f, out, "other", kSeed + 1)) +
                      "{\"command\":\"shutdown\"}\n";
  // --text-cache enables the cache that render 1 stores into and render 2 hits.
  ProcessResult r = run_test_engine(f, {"--serve", "--text-cache"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Value> receipts;
  std::vector<std::string> events;
  for (const std::string& line : lines_of(r.out)) {
    Value v = parse_or_fail(line);
    // Receipts are told apart from event lines by their schema; phase lines match neither test and
    // are dropped.
    if (v.find("schema") && v.find("schema")->text() == "tamberlin.native-render/1") receipts.push_back(v);
    if (v.find("event")) events.push_back(line);
  }
  ASSERT_EQ(receipts.size(), 4u) << r.out;
  EXPECT_EQ(events.back(), R"({"event":"shutdown"})");
  for (uint64_t id = 1; id <= 4; ++id)
    EXPECT_NE(r.out.find("{\"event\":\"ready\",\"request_id\":" + std::to_string(id) + "}"), std::string::npos);

  auto member = [](const Value& v, const char* key) { return json::to_compact(*v.find(key)); };
  // Only the first render hashes the assets; the later three find all six verified files already
  // checked.
  EXPECT_NE(member(receipts[0], "verification_hashed_bytes"), "0");
  EXPECT_EQ(member(receipts[0], "verification_cache_hits"), "0");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(member(receipts[i], "verification_hashed_bytes"), "0") << i;
    EXPECT_EQ(member(receipts[i], "verification_cache_hits"), "6") << i;  // the library and five models
  }
  // The text cache: stored by the first render, hit by the second, which then runs no encoder.
  EXPECT_EQ(receipts[0].find("text_cache")->find("status")->text(), "stored");
  EXPECT_EQ(receipts[1].find("text_cache")->find("status")->text(), "hit");
  // With the text taken from the cache, t5 is not listed among the retained sessions at all.
  EXPECT_EQ(member(receipts[1], "retained_sessions"), R"({"dit":false,"decoder":false})");
  // A render conditioned from a file reports a null text cache and also keeps no t5 entry.
  EXPECT_EQ(member(receipts[2], "text_cache"), "null");
  EXPECT_EQ(member(receipts[2], "retained_sessions"), R"({"dit":false,"decoder":false})");

  // The same seed gives the same bytes, through the encoder, the cache or a conditioning file.
  std::string wav = read_file_bytes(out / "first.wav");
  // Same seed, same bytes: through the encoder, through the cache and through the conditioning
  // file alike.
  EXPECT_EQ(read_file_bytes(out / "second.wav"), wav);
  EXPECT_EQ(read_file_bytes(out / "conditioned.wav"), wav);
  EXPECT_NE(read_file_bytes(out / "other.wav"), wav);
}

// One refused request: how it changes a valid request, the text its stderr must contain, and
// whether the verify_native_assets phase line is printed before it fails.
struct Refusal {
  std::string name;
  std::function<void(Value&)> change;
  std::string message;
  bool prints_phase;
};

TEST(Render, RefusalsAndFailuresLeaveNoOutput) {
  RenderFixture f = make_render_fixture(test_temp_dir("fixture"));
  fs::path out = test_temp_dir("out");
  const fs::path short_file = out / "short.f32";
  // A zero-filled conditioning file whose size the engine rejects with "Tensor file size
  // mismatch".
  std::ofstream(short_file, std::ios::binary) << std::string(786431, '\0');
  // The first five cases are refused before any phase is printed, the rest fail once asset
  // verification has begun. The message only has to appear somewhere in stderr, not equal it.
  const Refusal cases[] = {
      {"schema", [](Value& r) { r.set("schema", Value::string("tamberlin.native-request/2")); },
       "Unsupported native request/pipeline identity", false},
      {"pipeline", [](Value& r) { r.set("model", Value::string("medium")); },
       "Unsupported native request/pipeline identity", false},
      {"seconds 60", [](Value& r) { r.set("seconds", Value::unsigned_integer(60)); },
       "Unsupported duration or prompt size", false},
      {"seconds 0", [](Value& r) { r.set("seconds", Value::unsigned_integer(0)); },
       "Unsupported duration or prompt size", false},
      {"long prompt", [](Value& r) { r.set("prompt", Value::string(std::string(32769, 'a'))); },
       "Unsupported duration or prompt size", false},
      {"not installed", [](Value& r) { *r.find("model_directory") = Value::null(); },
       "Music files are not installed. Prepare the selected sound model in Settings.", true},
      {"missing model", [&](Value& r) { r.set("model_directory", Value::string((out / "empty").string())); },
       "No such file or directory", true},
      {"short conditioning", [&](Value& r) { r.set("conditioning_file", Value::string(short_file.string())); },
       "Tensor file size mismatch", true},
      {"DirectML", [](Value& r) { r.set("reference_cpu", Value::boolean(false)); }, "DirectML", true},
      {"receipt folder", [&](Value& r) { r.set("receipt", Value::string((out / "none" / "r.json").string())); },
       "No such file or directory", true},
  };
  // The profiles folder is created before the snapshot, so it counts as already present; every
  // case must leave the listing exactly as it was.
  fs::create_directories(out / "profiles");
  const std::vector<std::string> before = names_in(out);
  for (const Refusal& c : cases) {
    Value request = render_request_json(f, out, "refused", kSeed);
    c.change(request);
    // LOCALAPPDATA points at a folder inside the output folder, so anything the engine wrote there
    // would show up in the listing check.
    ProcessResult r = request_render(f, request, {"LOCALAPPDATA=" + (out / "appdata").string()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Must equal prints_phase exactly: an early refusal prints nothing on stdout, a later failure
    // starts with the first phase.
    EXPECT_EQ(r.out.starts_with("{\"phase\":\"verify_native_assets\"}\n"), c.prints_phase) << c.name;
    EXPECT_EQ(r.out.find("\"schema\""), std::string::npos) << c.name << ": no receipt line";
    EXPECT_EQ(names_in(out), before) << c.name << ": nothing written";
  }
  // Decoder controls without what they need fail once the DiT is loaded.
  const std::pair<std::string, std::string> controls[] = {
      {"--decoder-mac-latent", "Decoder control requires Mac replay"},
      {"--legacy-decoder-noise", "Legacy noise is diagnostic decoder control only"}};
  // Each control flag is appended to a valid request. The process must reach load_dit, stop before
  // the first sampling step, write exactly the message as one stderr line and leave the output
  // folder unchanged.
  for (const auto& [control, message] : controls) {
    fs::path file = f.root / "request.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << json::to_compact(render_request_json(f, out, "refused", kSeed));
    ProcessResult r = run_test_engine(f, {"--request", file.string(), control}, "start\n");
    EXPECT_EQ(r.err, message + "\n") << control;
    EXPECT_NE(r.out.find("{\"phase\":\"load_dit\"}\n"), std::string::npos) << control;
    EXPECT_EQ(r.out.find("sampling_1/8"), std::string::npos) << control;
    EXPECT_EQ(names_in(out), before) << control;
  }
  // A prompt of exactly 32768 bytes is accepted.
  Value longest = render_request_json(f, out, "longest", kSeed);
  // 32768 bytes is the longest accepted prompt; the refusal cases above reject 32769.
  longest.set("prompt", Value::string(std::string(32768, 'a')));
  ProcessResult ok = request_render(f, longest);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(out / "longest.wav"));
}

TEST(Render, ModelFileChangedBetweenRendersIsCaught) {
  RenderFixture f = make_render_fixture(test_temp_dir("fixture"));
  fs::path out = test_temp_dir("out");
  // The DiT weights file that is changed in place between the two renders.
  const fs::path weights = f.models / "dit.onnx.data";
  const std::string original = read_file_bytes(weights);
  std::string changed = original;
  // Flipping the lowest bit of the middle byte keeps the size, so only the content digest can
  // notice the change.
  changed[changed.size() / 2] ^= 0x01;
  // The second command is sent only after the first render's event, once the file was changed.
  InteractiveProcess engine(TAMBERLIN_TEST_ENGINE_EXE, {"--bundle", f.bundle.string(), "--serve"}, {f.catalogue_env});
  engine.send("start\n" + render_command_line(1, render_request_json(f, out, "one", kSeed)));
  std::string events;
  // Reads until the first line naming a request_id, which answers render 1; the file is changed
  // only after that, and then render 2 is sent.
  while (auto line = engine.read_line()) {
    events += *line + "\n";
    if (line->find("\"request_id\"") != std::string::npos) break;
  }
  std::ofstream(weights, std::ios::binary | std::ios::trunc) << changed;
  engine.send(render_command_line(2, render_request_json(f, out, "two", kSeed)) + "{\"command\":\"shutdown\"}\n");
  ProcessResult r = engine.finish();
  events += r.out;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(events.find(R"({"event":"ready","request_id":1})"), std::string::npos) << events;
  // Render 2 must fail on the digest while the service runs on to its shutdown, which keeps the
  // exit status at 0 and leaves no two.wav.
  EXPECT_NE(events.find(R"({"event":"error","request_id":2,"message":"Asset SHA-256 mismatch)"), std::string::npos)
      << events;
  EXPECT_TRUE(fs::exists(out / "one.wav"));
  EXPECT_FALSE(fs::exists(out / "two.wav"));
}

}  // namespace
}  // namespace tamberlin::testing
