// "--guided-control" end to end: recordings made by make_guided_control_fixture.py replayed
// through the test-only engine with the stand-in models, every written tensor checked
// against the script's numpy answers, the float audio and the receipt; and the refusals:
// early ones write nothing, late ones keep what the stages before them wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "core/json/json.h"
#include "engine/catalogue/digest.h"
#include "engine/preparation/half_float.h"
#include "engine/render/tensor_file.h"
#include "tests/e2e/process.h"
#include "tests/support/control_fixture.h"
#include "tests/support/files.h"
#include "tests/support/guided_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// File name of the receipt inside each recording; edited_recording rewrites it, and the receipt's
// mac_receipt_sha256 is checked against its bytes.
constexpr const char* kReceipt = "guided-receipt-mac.json";

// Drives the fixture script through the shell with one subcommand and its arguments, and fails the
// calling test unless the script exits with 0.
void run_script(const std::vector<std::string>& args) {
  std::string command =
      "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) + "/tests/fixtures/make_guided_control_fixture.py";
  // Each argument goes inside single quotes, so a prompt with a space such as "over long" reaches
  // the script as one argument.
  for (const std::string& a : args) command += " '" + a + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The guided fixture (bundle, stand-in models, encoder pinned as the small music encoder
// pack) with the decoder that holds the inner tensors the control exposes.
GuidedFixture control_models(const fs::path& root) {
  // The decoder that comes with the guided fixture is removed, and the script writes another in
  // its place at the same path.
  GuidedFixture f = make_guided_fixture(root);
  fs::remove(f.render.models / "decoder.onnx");
  run_script({"decoder", (f.render.models / "decoder.onnx").string()});
  // Repinning after the swap keeps the catalogue's sizes and digests in step with the files now on
  // disk; without it the engine would refuse the new decoder as a pinned-asset mismatch.
  repin_models(f.render, {"tokenizer.json", "t5.onnx", "dit.onnx", "dit.onnx.data", "decoder.onnx"});
  // The first environment entry is the catalogue variable, and it is refreshed from the repinned
  // render so that the engine reads the new pins.
  f.env[0] = f.render.catalogue_env;
  return f;
}

// Has the script record a run of `frames` source frames whose PCM holds `pcm_frames` frames, for
// the given prompt, into `folder`, and returns that folder.
fs::path record(const GuidedFixture& f, const fs::path& folder, uint64_t frames, uint64_t pcm_frames,
                const std::string& prompt) {
  run_script({"record", f.render.models.string(), folder.string(), std::to_string(frames),
              std::to_string(pcm_frames), prompt});
  return folder;
}

// Has the script compute its numpy answers for a recording into `folder`; the encoder path is
// passed only when the guide is to be encoded again rather than taken from the recording.
fs::path expectations(const GuidedFixture& f, const fs::path& recording, const fs::path& folder, bool encoder) {
  std::vector<std::string> args = {"expect", f.render.models.string(), recording.string(), folder.string()};
  if (encoder) args.push_back(f.encoder.string());
  run_script(args);
  return folder;
}

// Runs the test engine in guided-control mode with "start\n" on stdin and the fixture environment;
// the optional encoder path becomes a final argument only when it is given.
ProcessResult run_control(const GuidedFixture& f, const fs::path& models, const fs::path& recording,
                          const fs::path& out, const std::optional<fs::path>& encoder = std::nullopt) {
  std::vector<std::string> args = {"--bundle", f.render.bundle.string(), "--guided-control", models.string(),
                                   recording.string(), out.string()};
  if (encoder) args.push_back(encoder->string());
  return run_process(TAMBERLIN_TEST_ENGINE_EXE, args, "start\n", ProcessOptions{false, f.env});
}

// The whole file is read as little-endian float32 values, so a file's value count is its byte size
// divided by 4.
std::vector<float> read_f32(const fs::path& path) { return decode_f32_le(read_file_bytes(path)); }

// Splits on newlines with getline, so a trailing newline does not add an empty last line; the
// engine's stdout ends in one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A parse failure is recorded with EXPECT rather than ASSERT, quotes at most the first 200
// characters of the text, and yields a default Value.
Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 200);
  return v ? *v : Value();
}

// Keys come out in the object's member order, so comparing against a list checks both which
// members exist and the order they are in.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.members()) keys.push_back(m.key);
  return keys;
}

// The written tensor against the script's: bit for bit where the engine's arithmetic is
// plain single precision, else within the drift of the models' own summation orders.
void expect_tensor(const fs::path& out, const fs::path& expected, const std::string& name, bool exact,
                   float tolerance = 2e-5f) {
  // Names the tensor in any failure message raised inside this call.
  SCOPED_TRACE(name);
  const std::vector<float> actual = read_f32(out / name), wanted = read_f32(expected / name);
  // An empty expected file would let both sides match trivially, so the test requires the script
  // to have written values.
  ASSERT_FALSE(wanted.empty());
  ASSERT_EQ(actual.size(), wanted.size());
  if (exact) {
    // In exact mode the two files are compared whole as bytes. This also catches sign-of-zero and
    // NaN-payload differences that a float comparison would let through.
    EXPECT_EQ(read_file_bytes(out / name), read_file_bytes(expected / name));
    return;
  }
  // ASSERT stops at the first value out of tolerance, so one drifting tensor produces one message
  // rather than thousands.
  for (size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], wanted[i], tolerance) << "value " << i;
}

// Copies 4 bytes at `at` into an integer in host byte order; the callers read only header offsets
// below 68 after the file size has been checked.
uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
uint16_t u16_at(const std::string& bytes, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

// "result.wav": the extensible float layout, 68 header bytes, then the first m frames of the
// written channel-major "pcm.f32" of l frames, interleaved.
void expect_result_audio(const fs::path& out, uint64_t m, uint64_t l) {
  // Header checks: the RIFF size excludes its own 8 bytes. The fmt chunk is 40 bytes for the
  // extensible tag 0xFFFE with 2 channels at 44100 Hz. The byte rate is 44100 × 2 × 4 = 352800 and
  // the block is 2 × 4 = 8 bytes. Samples are 32 bits, with a 22-byte extension, 32 valid bits and
  // channel mask 3.
  const std::string wav = read_file_bytes(out / "result.wav");
  // Each frame is two float32 samples, 8 bytes. For m = 16384 the file must be 68 + 131072 =
  // 131140 bytes.
  ASSERT_EQ(wav.size(), 68 + m * 8);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 40u);
  EXPECT_EQ(u16_at(wav, 20), 0xFFFE);
  EXPECT_EQ(u16_at(wav, 22), 2);
  EXPECT_EQ(u32_at(wav, 24), 44100u);
  EXPECT_EQ(u32_at(wav, 28), 352800u);
  EXPECT_EQ(u16_at(wav, 32), 8);
  EXPECT_EQ(u16_at(wav, 34), 32);
  EXPECT_EQ(u16_at(wav, 36), 22);
  EXPECT_EQ(u16_at(wav, 38), 32);
  EXPECT_EQ(u32_at(wav, 40), 3u);
  // The 16 bytes at offset 44 are the extensible layout's subformat field, compared whole against
  // this table.
  const unsigned char ieee_float[16] = {0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  EXPECT_EQ(std::memcmp(wav.data() + 44, ieee_float, 16), 0);
  EXPECT_EQ(wav.substr(60, 4), "data");
  EXPECT_EQ(u32_at(wav, 64), m * 8);
  // The samples start after the 68-byte header and are interleaved left, right.
  const std::vector<float> samples = decode_f32_le(std::string_view(wav).substr(68));
  const std::vector<float> pcm = read_f32(out / "pcm.f32");
  // "pcm.f32" holds all l frames of channel 0, then all l frames of channel 1. The WAV keeps only
  // the first m of each, so for m = 220500 and l = 221184 the last 684 padded frames are left out.
  ASSERT_EQ(pcm.size(), 2 * l);
  for (uint64_t i = 0; i < m; ++i) {
    // Left sample i comes from pcm[i] and right sample i from pcm[l + i]; the comparison is exact
    // because the WAV copies the floats unchanged.
    ASSERT_EQ(samples[2 * i], pcm[i]) << i;
    ASSERT_EQ(samples[2 * i + 1], pcm[l + i]) << i;
  }
}

// Profile files carry a name part the test cannot predict, so they are found by the "-profile_"
// infix instead of by name.
std::vector<std::string> profile_files(const fs::path& out) {
  std::vector<std::string> names;
  for (const std::string& name : folder_names(out))
    if (name.find("-profile_") != std::string::npos) names.push_back(name);
  return names;
}

// Every tensor file a good run writes. There are eight sampler steps: velocity-k is the velocity
// of step k and state-(k+1) the state after it, so the states run from 1 to 8. encoder-latent
// exists only when the guide was encoded in this run.
std::vector<std::string> tensor_names(bool encoder) {
  std::vector<std::string> names = {"sampler-replay-mac-velocities.f32", "schedule.f32", "guide-native.f32",
                                    "guided-initial-latent.f32", "t5-hidden.f32", "t5-mask.f32",
                                    "velocity-condition-matched-0.f32", "final-latent.f32",
                                    "decoder-on-mac-latent.f32", "decoder-scaled-mac-latent.f32",
                                    "decoder-noise-applied-mac-latent.f32", "decoder-input.f32",
                                    "decoder-scaled-latent.f32", "decoder-noise-applied-latent.f32", "pcm.f32"};
  if (encoder) names.push_back("encoder-latent.f32");
  for (int i = 0; i < 8; ++i) {
    names.push_back("velocity-" + std::to_string(i) + ".f32");
    names.push_back("state-" + std::to_string(i + 1) + ".f32");
  }
  return names;
}

// Everything a good run shows: its lines, files, tensors, audio and receipt.
void expect_good_run(const GuidedFixture& f, const ProcessResult& r, const fs::path& recording,
                     const fs::path& expected, const fs::path& out, bool encoder, uint64_t m, uint64_t l) {
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  // Latent frames are PCM frames over 4096, rounded up: m = 16384 gives 4, and m = 220500 gives
  // 54, whose padded length 4096 × 54 = 221184 is the recording's PCM length.
  const uint64_t L = (m + 4095) / 4096;
  const std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> phases;
  // One phase line per stage, in run order, with the encoder first when it runs.
  if (encoder) phases.push_back(R"({"phase":"guided_control_encoder"})");
  for (const char* stage : {"t5", "dit", "decoder"}) phases.push_back(std::string(R"({"phase":"guided_control_)") + stage + "\"}");
  // The extra line is the receipt, printed last.
  ASSERT_EQ(lines.size(), phases.size() + 1) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), phases);

  // The files: every tensor, the profiles, the derived decoder, the audio and the receipt.
  std::vector<std::string> names = tensor_names(encoder);
  for (const char* more : {"tokens.json", "decoder-float-control.onnx", "result.wav", "receipt.json"})
    names.push_back(more);
  const std::vector<std::string> profiles = profile_files(out);
  names.insert(names.end(), profiles.begin(), profiles.end());
  // The expected names are sorted, so this equality holds only when folder_names lists the folder
  // in that sorted order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder_names(out), names);
  std::vector<std::string> prefixes;
  // Everything before the first underscore, e.g. "dit-profile_x" gives "dit-profile".
  for (const std::string& p : profiles) prefixes.push_back(p.substr(0, p.find('_')));
  std::vector<std::string> wanted_prefixes = {"decoder-profile", "dit-profile", "t5-profile"};
  // Inserting at index 2 keeps the expected prefixes in sorted order, which is how they come out
  // of the folder listing: decoder, dit, encoder, t5.
  if (encoder) wanted_prefixes.insert(wanted_prefixes.begin() + 2, "encoder-profile");
  EXPECT_EQ(prefixes, wanted_prefixes);

  // Only these are compared byte for byte; the rest pass through model arithmetic and get a
  // tolerance.
  const std::vector<std::string> exact = {"sampler-replay-mac-velocities.f32", "schedule.f32",
                                          "guided-initial-latent.f32", "t5-hidden.f32", "t5-mask.f32"};
  for (const std::string& name : tensor_names(encoder)) {
    const bool bitwise = std::find(exact.begin(), exact.end(), name) != exact.end();
    if (!encoder) {
      expect_tensor(out, expected, name, bitwise);
      continue;
    }
    // A guide encoded here may land on the neighbouring half where the encoder's last bit
    // differs from numpy's, and the stages after it drift by that much.
    const float tolerance = name == "guide-native.f32" ? 5e-4f : name == "guided-initial-latent.f32" ? 2.5e-4f : 1e-4f;
    // guided-initial-latent is built from a guide encoded in this run, so in encoder runs it loses
    // its bitwise check and keeps only the 2.5e-4 bound.
    expect_tensor(out, expected, name, bitwise && name != "guided-initial-latent.f32", tolerance);
  }
  if (encoder) {
    // The stored guide is exactly the encoder's output through half precision.
    const std::vector<float> latents = read_f32(out / "encoder-latent.f32"), guide = read_f32(out / "guide-native.f32");
    ASSERT_EQ(latents.size(), guide.size());
    // Checks the half-precision storage step exactly: every guide value must equal its encoder
    // latent narrowed to f16 and widened back.
    for (size_t i = 0; i < latents.size(); ++i) ASSERT_EQ(guide[i], f16_to_f32(f32_to_f16(latents[i]))) << i;
  }
  // The recorded sampler arithmetic replayed here lands exactly on the recorded final latent.
  EXPECT_EQ(read_file_bytes(out / "sampler-replay-mac-velocities.f32"), read_file_bytes(recording / "final-latent.f32"));
  if (!encoder) {
    // With no encoder, the guide is the recording's own guide, so its bytes must match exactly.
    EXPECT_EQ(read_file_bytes(out / "guide-native.f32"), read_file_bytes(recording / "guide-native.f32"));
  }
  const Value expected_json = parse(read_file_bytes(expected / "expected.json"));
  // Tokens are checked twice: once as JSON values, and once as the exact pretty text, which pins
  // their layout as well.
  EXPECT_EQ(parse(read_file_bytes(out / "tokens.json")), *expected_json.find("tokens"));
  EXPECT_EQ(read_file_bytes(out / "tokens.json"), json::to_pretty(*expected_json.find("tokens")));
  expect_result_audio(out, m, l);
  // Skips the 68 header bytes and compares the interleaved samples to the script's interleaved
  // answer within 2e-5.
  const std::vector<float> samples = decode_f32_le(std::string_view(read_file_bytes(out / "result.wav")).substr(68));
  const std::vector<float> wanted = read_f32(expected / "result-interleaved.f32");
  ASSERT_EQ(samples.size(), wanted.size());
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], wanted[i], 2e-5f) << "sample " << i;

  // The receipt: written pretty, printed compact as the last line, members in order.
  const std::string receipt_text = read_file_bytes(out / "receipt.json");
  const Value receipt = parse(receipt_text);
  // Re-serialising the parsed receipt must reproduce the file exactly, so the file is precisely
  // the pretty form.
  EXPECT_EQ(receipt_text, json::to_pretty(receipt));
  EXPECT_EQ(lines.back(), json::to_compact(receipt));
  // keys_of keeps member order, so this pins the receipt's full member order as well as its key
  // set.
  EXPECT_EQ(keys_of(receipt),
            (std::vector<std::string>{"schema", "qualified", "model", "seed", "strength", "seconds_total",
                                      "latent_shape", "pcm_shape", "sample_count", "encoder_padded_frames",
                                      "mac_receipt_sha256", "mac_model_revision", "windows_contract", "provider",
                                      "cpu_threads", "windows_dit_precision", "mac_dit_precision", "guide", "noise",
                                      "sampler_replay", "condition_matched_velocity", "decoder_noise",
                                      "decoder_output", "decoder_control_sha256", "schedule_max_abs", "schedule",
                                      "profiles", "timings", "wall_seconds", "wav_sha256"}));
  const Value recorded = parse(read_file_bytes(recording / kReceipt));
  // Every key read through this lambda is among those checked just above.
  auto text = [&](const char* key) { return receipt.find(key)->text(); };
  EXPECT_EQ(text("schema"), "tamberlin.guided-control/1");
  EXPECT_FALSE(receipt.find("qualified")->as_bool());
  EXPECT_EQ(text("model"), "small-music");
  EXPECT_EQ(text("seed"), "41001");
  EXPECT_EQ(text("strength"), "0.5");
  // Compared as numbers, so equal durations written with different digits still match.
  EXPECT_EQ(std::stod(text("seconds_total")), std::stod(recorded.find("seconds_total")->text()));
  // For the short recording, L = 4 gives "[1,256,4]".
  EXPECT_EQ(json::to_compact(*receipt.find("latent_shape")), "[1,256," + std::to_string(L) + "]");
  EXPECT_EQ(json::to_compact(*receipt.find("pcm_shape")), "[2," + std::to_string(l) + "]");
  EXPECT_EQ(text("sample_count"), std::to_string(m));
  // The encoder's input is padded to whole latent frames: 4096 × 54 = 221184 for 220500 samples.
  EXPECT_EQ(text("encoder_padded_frames"), std::to_string(4096 * L));
  EXPECT_EQ(text("mac_receipt_sha256"), sha256_hex(read_file_bytes(recording / kReceipt)));
  EXPECT_EQ(*receipt.find("mac_model_revision"), *recorded.find("model_revision"));
  EXPECT_EQ(*receipt.find("mac_dit_precision"), *recorded.find("dit_precision"));
  EXPECT_EQ(*receipt.find("windows_contract"), parse(f.render.catalogue.descriptors[0]));
  EXPECT_EQ(text("provider"), "CPUExecutionProvider");
  EXPECT_EQ(text("cpu_threads"), "2");
  EXPECT_EQ(text("guide"), encoder ? "native Windows encoder then F16 storage roundtrip"
                                   : "Mac F16 guide widened to F32; no new encoder call");
  EXPECT_EQ(text("decoder_control_sha256"), sha256_hex(read_file_bytes(out / "decoder-float-control.onnx")));
  EXPECT_EQ(text("wav_sha256"), sha256_hex(read_file_bytes(out / "result.wav")));
  // The schedule in single-precision digits, and its distance from ours as the script finds it.
  EXPECT_EQ(std::stof(text("schedule_max_abs")), std::stof(expected_json.find("schedule_max_abs")->text()));
  std::vector<std::string> schedule;
  for (const Value& v : receipt.find("schedule")->items()) schedule.push_back(v.text());
  std::vector<std::string> wanted_schedule;
  for (const Value& v : expected_json.find("schedule")->items()) wanted_schedule.push_back(v.text());
  EXPECT_EQ(schedule, wanted_schedule);
  // The order of stage names here must match the member order of both the profiles and timings
  // objects.
  std::vector<std::string> stages = {"t5", "dit", "decoder"}, timings = {"t5_s", "dit_s", "decoder_s"};
  if (encoder) {
    stages.insert(stages.begin(), "encoder");
    timings.insert(timings.begin(), "encoder_s");
  }
  EXPECT_EQ(keys_of(*receipt.find("profiles")), stages);
  EXPECT_EQ(keys_of(*receipt.find("timings")), timings);
  // Each profile must sit directly in the output folder and be named after its stage. It must
  // report at least one kernel event run on the CPU provider, and its keys must come in the stated
  // order.
  for (const json::Member& p : receipt.find("profiles")->members()) {
    const fs::path file = p.value.find("file")->text();
    EXPECT_EQ(file.parent_path(), out) << p.key;
    EXPECT_TRUE(file.filename().string().starts_with(p.key + "-profile_")) << file;
    EXPECT_GT(std::stoull(p.value.find("executed_kernel_events_by_provider")->find("CPUExecutionProvider")->text()),
              0u);
    EXPECT_EQ(keys_of(p.value), (std::vector<std::string>{"file", "executed_kernel_events_by_provider", "cpu_kernel_ops"}));
  }
  EXPECT_GT(std::stod(text("wall_seconds")), 0.0);
}

// Scratch folders go when a test passes; a failed test leaves them to look at.
class GuidedControlMode : public ::testing::Test {
 protected:
  // Runs after every test in this fixture, so each TEST_F body needs no cleanup of its own.
  void TearDown() override { remove_test_temp_dir_if_passed(); }
};

// 16384 source frames with PCM of the same length, which is 4 latent frames with no padding, and
// no encoder, so the guide comes from the recording.
TEST_F(GuidedControlMode, ShortRecordingReplaysEveryStage) {
  const GuidedFixture f = control_models(test_temp_dir("fixture"));
  const fs::path recording = record(f, test_temp_dir("recording"), 16384, 16384, "plain");
  const fs::path expected = expectations(f, recording, test_temp_dir("expected"), false);
  // Neither "a" nor "control" exists yet; the run must create the whole chain.
  const fs::path out = test_temp_dir("out") / "a" / "control";  // made with its parents
  const ProcessResult r = run_control(f, f.render.models, recording, out);
  expect_good_run(f, r, recording, expected, out, false, 16384, 16384);
}

// 220500 frames is 5 s at 44100 Hz. The recorded PCM runs to 221184, the 54-frame padded length,
// and the guide is encoded here by f.encoder.
TEST_F(GuidedControlMode, FiveSecondRecordingEncodesItsGuide) {
  const GuidedFixture f = control_models(test_temp_dir("fixture"));
  // The recorded PCM runs to the padded length, and the prompt is cut to its first 256 tokens.
  const fs::path recording = record(f, test_temp_dir("recording"), 220500, 221184, "over long");
  const fs::path expected = expectations(f, recording, test_temp_dir("expected"), true);
  const fs::path out = test_temp_dir("out");  // an existing empty folder
  const ProcessResult r = run_control(f, f.render.models, recording, out, f.encoder);
  expect_good_run(f, r, recording, expected, out, true, 220500, 221184);
  const Value tokens = parse(read_file_bytes(out / "tokens.json"));
  // A mask of all ones shows that the truncated prompt fills every token position, with no
  // padding.
  for (const Value& v : tokens.find("attention_mask")->items()) ASSERT_EQ(v.text(), "1");
}

// A copy of the recording with its receipt changed by `edit`, and tensors replaced by
// `tensors` (listed again with their sizes and digests).
fs::path edited_recording(const fs::path& recording, const fs::path& folder, const std::function<void(Value&)>& edit,
                          const std::vector<std::pair<std::string, std::string>>& tensors = {}) {
  // Cleared first because the loop reuses the same folder for every row, and copying onto files
  // already there would fail.
  fs::remove_all(folder);
  fs::copy(recording, folder);
  Value receipt = parse(read_file_bytes(recording / kReceipt));
  // Replaced tensors get their recorded sizes and digests rewritten, so the engine's byte and SHA
  // checks pass and any refusal comes from the content.
  for (const auto& [name, bytes] : tensors) {
    EXPECT_TRUE(write_file_bytes(folder / name, bytes));
    for (Value& a : receipt.find("artifacts")->items()) {
      if (a.find("filename")->text() != name) continue;
      a.set("bytes", Value::unsigned_integer(bytes.size()));
      a.set("sha256", Value::string(sha256_hex(bytes)));
    }
  }
  // The edit runs after the artifact updates, so a row can still override a recorded size, as
  // set_pcm_bytes does.
  edit(receipt);
  EXPECT_TRUE(write_file_bytes(folder / kReceipt, json::to_pretty(receipt)));
  return folder;
}

// Changes only the declared byte count of "pcm.f32"; the file itself keeps its short-recording
// length.
void set_pcm_bytes(Value& receipt, uint64_t bytes) {
  for (Value& a : receipt.find("artifacts")->items())
    if (a.find("filename")->text() == "pcm.f32") a.set("bytes", Value::unsigned_integer(bytes));
}

TEST_F(GuidedControlMode, RefusalsComeInOrderAndLateFailuresKeepWhatWasWritten) {
  const GuidedFixture f = control_models(test_temp_dir("fixture"));
  const fs::path recording = record(f, test_temp_dir("recording"), 16384, 16384, "plain");
  const fs::path scratch = test_temp_dir("scratch");
  // 220500 / 44100 is exactly 5, written in the library's own number format so the duration
  // matches what the engine expects.
  const std::string five = json::format_f64(220500.0 / 44100.0);
  auto five_seconds = [&](Value& r) {
    r.set("sample_count", Value::unsigned_integer(220500));
    r.set("seconds_total", Value::number_text(five));
  };
  std::string schedule = read_file_bytes(recording / "schedule.f32");
  std::vector<float> s = decode_f32_le(schedule);
  std::vector<float> late_end = s, drifted = s;
  // Index 8 is the last of the nine schedule values for eight steps; a value of 1e-9 instead of
  // zero ends the schedule short of zero.
  late_end[8] = 1e-9f;
  // A drift of 2e-6 in one middle value, small enough to pass as a valid schedule yet not matching
  // the recorded one.
  drifted[5] += 2e-6f;

  struct Row {
    const char* name;
    std::function<void(Value&)> edit;
    std::vector<std::pair<std::string, std::string>> tensors;
    bool encoder;
    std::string error;
    // What the output folder holds after the failure; none when the run failed before
    // making it.
    std::optional<std::vector<std::string>> left = std::nullopt;
  };
  // The folder was made but nothing was written into it.
  const std::vector<std::string> nothing;
  const std::vector<std::string> up_to_the_text_stage = {"guide-native.f32", "guided-initial-latent.f32",
                                                          "sampler-replay-mac-velocities.f32", "schedule.f32"};
  const std::string admitted = "Only admitted Small/strength0.5/seed41001 controls are supported";
  // Each row changes one thing and expects the first check that catches it. The rows go roughly in
  // the order the engine checks, with those refused before the output folder exists first.
  const std::vector<Row> rows = {
      {"other variant", [](Value& r) { r.set("variant", Value::string("md-music")); }, {}, false, admitted},
      {"seed written with a fraction", [](Value& r) { r.set("seed", Value::number_text("41001.0")); }, {}, false,
       admitted},
      {"other strength", [](Value& r) { r.set("strength", Value::f64(0.6)); }, {}, false, admitted},
      {"other guidance", [](Value& r) { r.set("cfg", Value::integer(2)); }, {}, false, admitted},
      {"steps missing", [](Value& r) { r.set("steps", Value::null()); }, {}, false, admitted},
      {"count as text", [](Value& r) { r.set("sample_count", Value::string("16384")); }, {}, false,
       "Mac sample count"},
      {"other count", [](Value& r) { r.set("sample_count", Value::integer(16385)); }, {}, false,
       "Only admitted short/5s/10s controls are supported"},
      {"five seconds without an encoder", five_seconds, {}, false, "Real music control requires an encoder source"},
      {"no artifacts", [](Value& r) { r.set("artifacts", Value::object()); }, {}, false, "Mac artifacts"},
      {"no recorded PCM", [](Value& r) { r.set("artifacts", Value::array()); }, {}, false, "Mac PCM shape"},
      {"PCM a frame short",
       [&](Value& r) {
         five_seconds(r);
         // One stereo float frame is 8 bytes, so 8 × 220500 − 8 = 1763992 bytes declares 220499
         // frames, matching neither the source length nor the padded length.
         set_pcm_bytes(r, 8 * 220500 - 8);
       },
       {}, true, "Mac PCM length differs from source or padded length"},
      // Four bytes over the source length still count as the source length: admitted, and the
      // tensors of the short recording are then refused by their sizes.
      {"PCM four bytes over",
       [&](Value& r) {
         five_seconds(r);
         // 8 × 220500 + 4 = 1764004 bytes, half a frame over.
         set_pcm_bytes(r, 8 * 220500 + 4);
       },
       {}, true, "Mac tensor byte count: guide-native.f32", nothing},
      {"PCM at the padded length",
       [&](Value& r) {
         five_seconds(r);
         // 8 × 221184 = 1769472 bytes, the 54-latent-frame padded length, so the length check
         // passes.
         set_pcm_bytes(r, 8 * 221184);
       },
       {}, true, "Mac tensor byte count: guide-native.f32", nothing},
      {"no duration", [](Value& r) { r.set("seconds_total", Value::string("0.37")); }, {}, false, "Mac duration"},
      {"longer duration",
       [&](Value& r) {
         five_seconds(r);
         set_pcm_bytes(r, 8 * 220500);
         // A millionth of a second over the 5 s that 220500 samples give.
         r.set("seconds_total", Value::number_text("5.000001"));
       },
       {}, true, "Unexpected control duration"},
      {"decoder noise policy missing", [](Value& r) { r.set("decoder_noise", Value::object()); }, {}, false,
       "Mac fixture decoder policy changed"},
      {"decoder noise used", [](Value& r) { r.find("decoder_noise")->set("used", Value::boolean(true)); }, {}, false,
       "Mac fixture decoder policy changed"},
      // After the folder was made: the recorded tensors and the schedule.
      {"schedule not ending at zero", [](Value&) {}, {{"schedule.f32", encode_f32_le(late_end)}}, false,
       "Invalid Mac schedule", nothing},
      {"schedule drifted", [](Value&) {}, {{"schedule.f32", encode_f32_le(drifted)}}, false,
       "Guided schedule differs from actual Mac fixture", nothing},
      // A late failure: the files of the stages before it stay.
      {"prompt missing", [](Value& r) { r.set("prompt", Value::null()); }, {}, false, "Mac prompt",
       up_to_the_text_stage},
  };
  // Every row starts from a fresh copy of the good recording, so the edits never build on one
  // another.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = edited_recording(recording, scratch / "recording", row.edit, row.tensors);
    const fs::path out = scratch / "out" / "control";
    const ProcessResult r =
        run_control(f, f.render.models, folder, out, row.encoder ? std::optional(f.encoder) : std::nullopt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.error + "\n");
    if (!row.left) {
      // Rows with no `left` list must fail before the output folder or any parent of it is
      // created.
      EXPECT_FALSE(fs::exists(scratch / "out")) << "refused before the folder was made";
    } else {
      EXPECT_EQ(folder_names(out), *row.left);
      if (!row.left->empty()) {
        // The folder now refuses another run and stays as it was.
        const ProcessResult again = run_control(f, f.render.models, recording, out);
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, "Control output directory must be empty\n");
        EXPECT_EQ(folder_names(out), *row.left);
      }
    }
    // Clears the output for the next row, which expects "out" to be absent.
    fs::remove_all(scratch / "out");
  }

  // One changed byte in a recorded velocity.
  std::string velocity = read_file_bytes(recording / "velocity-3.f32");
  // Flipping one bit at byte 17 keeps the size but changes the digest, so the size check passes
  // and the SHA check refuses.
  velocity[17] ^= 0x01;
  const fs::path changed = scratch / "changed";
  fs::copy(recording, changed);
  ASSERT_TRUE(write_file_bytes(changed / "velocity-3.f32", velocity));
  const fs::path empty = scratch / "empty";
  fs::create_directories(empty);
  // The output folder already exists and is empty, which is allowed.
  ProcessResult r = run_control(f, f.render.models, changed, empty);
  EXPECT_EQ(r.err, "Mac tensor SHA mismatch: velocity-3.f32\n");
  EXPECT_EQ(r.out, "");
  // On this refusal an output folder that already existed is neither removed nor written into.
  EXPECT_TRUE(fs::is_directory(empty)) << "a folder that was there stays";
  EXPECT_EQ(folder_names(empty), std::vector<std::string>{});

  // An output folder with anything in it is refused and left as it was.
  fs::create_directories(empty / "inner");
  r = run_control(f, f.render.models, recording, empty);
  EXPECT_EQ(r.err, "Control output directory must be empty\n");
  EXPECT_EQ(folder_names(empty), std::vector<std::string>{"inner"});
  fs::remove(empty / "inner");

  // A receipt that is no JSON.
  const fs::path broken = scratch / "broken";
  fs::create_directories(broken);
  // The receipt is cut off after its first key: `{"variant":` is 11 characters, so the parser
  // reports EOF at column 11.
  ASSERT_TRUE(write_file_bytes(broken / kReceipt, "{\"variant\":"));
  r = run_control(f, f.render.models, broken, scratch / "unused");
  EXPECT_EQ(r.err, "EOF while parsing a value at line 1 column 11\n");
  // A receipt that does not parse stops the run before the output folder is made.
  EXPECT_FALSE(fs::exists(scratch / "unused"));
}

TEST_F(GuidedControlMode, ModelFailuresKeepTheStagesBeforeThem) {
  GuidedFixture f = control_models(test_temp_dir("fixture"));
  const fs::path recording = record(f, test_temp_dir("recording"), 16384, 16384, "plain");
  const fs::path scratch = test_temp_dir("scratch");

  // A changed byte in the DiT's data: refused by the pinned-file check after the sampler replay
  // was written.
  const fs::path damaged = scratch / "damaged-models";
  fs::copy(f.render.models, damaged);
  std::string data = read_file_bytes(damaged / "dit.onnx.data");
  // Flips one bit at byte 64 of the DiT weights, so the size stays right and only the digest check
  // can catch it.
  data[64] ^= 0x20;
  ASSERT_TRUE(write_file_bytes(damaged / "dit.onnx.data", data));
  // Only the sampler replay and the schedule are written before the DiT's assets are checked.
  const std::vector<std::string> replayed = {"sampler-replay-mac-velocities.f32", "schedule.f32"};
  ProcessResult r = run_control(f, damaged, recording, scratch / "out" / "dit");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Asset SHA-256 mismatch")) << r.err;
  EXPECT_EQ(folder_names(scratch / "out" / "dit"), replayed);
  // The replayed schedule written before the failure is the recording's own, byte for byte.
  EXPECT_EQ(read_file_bytes(scratch / "out" / "dit" / "schedule.f32"), read_file_bytes(recording / "schedule.f32"));
  // Run again into the same folder: refused, and the evidence stays as it was.
  r = run_control(f, f.render.models, recording, scratch / "out" / "dit");
  EXPECT_EQ(r.err, "Control output directory must be empty\n");
  EXPECT_EQ(folder_names(scratch / "out" / "dit"), replayed);

  // A 5 s recording whose PCM is only the source length, used below with an encoder argument.
  const fs::path recording5 = record(f, test_temp_dir("recording5"), 220500, 220500, "plain");

  // A text encoder that is no text encoder fails inside its stage, after its profiled session
  // was made: the files of the stages before it and the tokens stay, and so does the profile.
  fs::copy_file(f.encoder, f.render.models / "t5.onnx", fs::copy_options::overwrite_existing);
  repin_models(f.render, {"tokenizer.json", "t5.onnx", "dit.onnx", "dit.onnx.data", "decoder.onnx"});
  f.env[0] = f.render.catalogue_env;
  fs::create_directories(scratch / "kept");
  r = run_control(f, f.render.models, recording, scratch / "kept");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"phase\":\"guided_control_t5\"}\n");
  EXPECT_NE(r.err.find("input_ids"), std::string::npos) << r.err;
  std::vector<std::string> kept = folder_names(scratch / "kept");
  // The t5 profile's name has an unpredictable suffix, so it is dropped before the exact
  // comparison.
  std::erase_if(kept, [](const std::string& name) { return name.starts_with("t5-profile_"); });
  EXPECT_EQ(kept, (std::vector<std::string>{"guide-native.f32", "guided-initial-latent.f32",
                                            "sampler-replay-mac-velocities.f32", "schedule.f32", "tokens.json"}));

  // An encoder model that is not the pinned one.
  r = run_control(f, f.render.models, recording5, scratch / "encoded", f.render.models / "decoder.onnx");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Asset size mismatch")) << r.err;
  // Only the replay and the schedule were written, as in the DiT failure above.
  EXPECT_EQ(folder_names(scratch / "encoded"), replayed);
}

}  // namespace
}  // namespace tamberlin::testing
