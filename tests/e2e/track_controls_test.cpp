// The request-file track controls running the real track-creation job through the test-only
// engine: the ORT control's options, the external-data control converting an embedded DiT and
// rendering from it exactly as the plain job renders from the source, the product control on
// seeded noise and for guides, and the failures that leave nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/json/json.h"
#include "engine/catalogue/digest.h"
#include "tests/e2e/process.h"
#include "tests/support/control_fixture.h"
#include "tests/support/files.h"
#include "tests/support/guided_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Length handed to write_reference_noise for each pinned-noise folder in this file; every request
// that renders from such a folder asks for 10.0 seconds.
constexpr uint64_t kTenSecondLatents = 108;
// Seed of the recorded noise in the ORT and external tests. Their requests carry seeds 11 and 1,
// yet they render from this folder, because a noise folder decides the noise rather than the
// request's seed (see the replayed run in the product test).
constexpr uint64_t kRecordedSeed = 4242;

// The lines of one control run.
struct ControlRun {
  // Exit status, stdout and stderr of the one engine run.
  ProcessResult process;
  // Each stdout line parsed as JSON, in the order printed.
  std::vector<Value> lines;
  // The final event of the run; lines always holds at least one element once run_control returns.
  const Value& last() const { return lines.back(); }
};

// Runs the test engine with "--bundle <fixture bundle>" before the given arguments, "start\n" as
// input and the fixture's environment. It then splits stdout into lines and parses each one; a
// line that does not parse fails the test and is dropped.
ControlRun run_control(const GuidedFixture& f, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--bundle", f.render.bundle.string()};
  all.insert(all.end(), args.begin(), args.end());
  ControlRun run;
  run.process = run_process(TAMBERLIN_TEST_ENGINE_EXE, all, "start\n", ProcessOptions{false, f.env});
  std::istringstream in(run.process.out);
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) run.lines.push_back(*v);
  }
  // With no parsed lines, a single empty object is pushed, so last() and lines.front() still have
  // an element to return.
  if (run.lines.empty()) run.lines.push_back(Value::object());
  return run;
}

// Writes the request as compact JSON to <folder>/<name>.json. It records a failure if the write
// fails but still returns the path, so the run that follows reports its own error.
fs::path request_file(const fs::path& folder, const std::string& name, const Value& request) {
  const fs::path path = folder / (name + ".json");
  EXPECT_TRUE(write_file_bytes(path, json::to_compact(request)));
  return path;
}

// Parses <folder>/receipt.json; on a missing or unparseable file it records a failure and returns
// an empty object.
Value receipt_of(const fs::path& folder) {
  auto v = json::parse(read_file_bytes(folder / "receipt.json"));
  EXPECT_TRUE(v.has_value()) << folder;
  return v ? *v : Value::object();
}

// An ASSERT inside a void helper returns only from the helper. A nonzero status therefore skips
// the event checks below, but the calling test goes on.
void expect_completed(const ControlRun& run, uint64_t request_id, const char* kind) {
  ASSERT_EQ(run.process.status, 0) << run.process.err << run.process.out;
  EXPECT_EQ(run.last().find("event")->text(), "completed");
  // The request id is compared as text, so id 3 must appear as "3".
  EXPECT_EQ(run.last().find("request_id")->text(), std::to_string(request_id));
  EXPECT_EQ(run.last().find("result")->find("kind")->text(), kind);
}

// Scratch folders go when a test passes; a failed test leaves them to look at.
class TrackControlModes : public ::testing::Test {
 protected:
  // Deletes the scratch folders only if the test passed.
  void TearDown() override { remove_test_temp_dir_if_passed(); }
};

// Renders once through the product control with the recorded noise, then through --ort-control
// with three option masks. Each masked render must produce the same WAV bytes as the plain one,
// while its receipt records the options it applied.
TEST_F(TrackControlModes, OrtMaskGoesToTheDitSessionAndLeavesTheMusicAsItWas) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // One noise folder is shared by the plain run and all three masked runs, so any difference in
  // output could only come from the options.
  write_reference_noise(out / "noise", kRecordedSeed, kTenSecondLatents);
  const std::string models = f.render.models.string(), encoder = f.encoder.string(),
                    noise = (out / "noise").string();
  const fs::path plain_request =
      request_file(out, "plain", guided_render_request(3, f.track, 0.5, 10.0, 0.5, 11, out / "plain"));
  expect_completed(run_control(f, {"--product-track-control", plain_request.string(), models, encoder, noise}), 3,
                   "render");
  const std::string plain_wav = read_file_bytes(out / "plain" / "result.wav");
  // Requires more than a 44-byte canonical WAV header, so the byte comparisons below compare
  // actual audio.
  ASSERT_GT(plain_wav.size(), 44u);

  // text is passed to the engine as written, options is the expected compact JSON in the receipt,
  // and mask is the normalised form, which also names the run's folder.
  struct Mask {
    std::string text;
    const char* options;
    const char* mask;
  };
  // The table fixes the bits: 7 sets all three options; 3 sets disable_prepacking and
  // device_initializers; 4 sets only cpu_arena_off. So bit 1 is prepacking, bit 2 is initializers
  // and bit 4 is the arena. "+3" is accepted and recorded as "3".
  for (const Mask& m : {Mask{"7", R"({"disable_prepacking":true,"device_initializers":true,"cpu_arena_off":true})", "7"},
                        Mask{"+3", R"({"disable_prepacking":true,"device_initializers":true,"cpu_arena_off":false})", "3"},
                        Mask{"4", R"({"disable_prepacking":false,"device_initializers":false,"cpu_arena_off":true})", "4"}}) {
    SCOPED_TRACE(m.text);
    const fs::path folder = out / ("mask" + std::string(m.mask));
    const fs::path request = request_file(out, "mask" + std::string(m.mask),
                                          guided_render_request(5, f.track, 0.5, 10.0, 0.5, 11, folder));
    // The mask text follows the noise folder as the last argument.
    const ControlRun run = run_control(f, {"--ort-control", request.string(), models, encoder, noise, m.text});
    expect_completed(run, 5, "render");
    // The ORT control emits no event before sampling progress, unlike the external control, whose
    // first line is the conversion stage.
    EXPECT_EQ(run.lines.front().find("event")->text(), "progress");
    // The options change only how the DiT session is built, never the rendered bytes.
    EXPECT_EQ(read_file_bytes(folder / "result.wav"), plain_wav);
    const Value receipt = receipt_of(folder);
    const Value& ort = *receipt.find("render")->find("ort_control");
    EXPECT_EQ(json::to_compact(*ort.find("options")), m.options);
    EXPECT_EQ(ort.find("mask")->text(), m.mask);
    EXPECT_EQ(ort.find("scope")->text(), "DiT only");
    // dit_load_seconds is stored as number text, so it is read back with stod and must be
    // positive.
    EXPECT_GT(std::stod(ort.find("dit_load_seconds")->text()), 0.0);
    EXPECT_TRUE(receipt.find("render")->find("control_reference")->as_bool());
  }
  // The plain product run still writes an ort_control entry, with every option false, as mask 0
  // would have.
  EXPECT_EQ(json::to_compact(*receipt_of(out / "plain").find("render")->find("ort_control")->find("options")),
            R"({"disable_prepacking":false,"device_initializers":false,"cpu_arena_off":false})");
}

// Covers the product control without pinned noise, its guide jobs and its lengths other than ten
// seconds, together with the refusals of the Small CPU10s-only controls.
TEST_F(TrackControlModes, ProductControlRunsSeededNoiseGuidesAndLongerParts) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // Recorded from seed 21, the seed of the seeded, dashed and longer requests.
  write_reference_noise(out / "noise", 21, kTenSecondLatents);
  const std::string models = f.render.models.string(), encoder = f.encoder.string();

  // Without a noise folder, or with "-", the job draws the seed's noise: the same music as the
  // recording of that seed. The seed is not part of the admission of the pinned-noise
  // controls, but a length other than ten seconds is.
  const fs::path replayed = request_file(out, "replayed", guided_render_request(1, f.track, 0, 10.0, 0.5, 99, out / "replayed"));
  expect_completed(run_control(f, {"--product-track-control", replayed.string(), models, encoder,
                                   (out / "noise").string()}), 1, "render");
  const fs::path seeded = request_file(out, "seeded", guided_render_request(2, f.track, 0, 10.0, 0.5, 21, out / "seeded"));
  // With no noise argument, the job draws the noise from the request's seed, 21.
  expect_completed(run_control(f, {"--product-track-control", seeded.string(), models, encoder}), 2, "render");
  const fs::path dashed = request_file(out, "dashed", guided_render_request(3, f.track, 0, 10.0, 0.5, 21, out / "dashed"));
  // "-" in the noise position counts as no folder, and the extra trailing "x" leaves the output
  // unchanged.
  expect_completed(run_control(f, {"--product-track-control", dashed.string(), models, encoder, "-", "x"}), 3,
                   "render");
  const std::string wav = read_file_bytes(out / "replayed" / "result.wav");
  EXPECT_EQ(read_file_bytes(out / "seeded" / "result.wav"), wav);
  EXPECT_EQ(read_file_bytes(out / "dashed" / "result.wav"), wav);
  // A seeded product render writes exactly these five files, with no velocity-*.f32 traces such as
  // the pinned-noise renders of the external test leave.
  EXPECT_EQ(folder_names(out / "seeded"), (std::vector<std::string>{"encoder-input.f32", "encoder-latent.f32",
                                                                    "guide.safetensors", "receipt.json",
                                                                    "result.wav"}));
  const Value seeded_receipt = receipt_of(out / "seeded");
  const Value& render = *seeded_receipt.find("render");
  // With no noise folder, none of the three control flags in the receipt is set.
  EXPECT_FALSE(render.find("control_reference")->as_bool());
  EXPECT_FALSE(render.find("decoder_control")->as_bool());
  EXPECT_FALSE(render.find("external_dit_control")->as_bool());

  // Guides, and parts other than ten seconds.
  const fs::path guide = request_file(out, "guide", encode_guide_request(4, f.track, 1.0, 3.0, out / "guide"));
  // A guide request completes with result kind "guide" and writes guide.safetensors.
  expect_completed(run_control(f, {"--product-track-control", guide.string(), models, encoder}), 4, "guide");
  EXPECT_TRUE(fs::exists(out / "guide" / "guide.safetensors"));
  // Both the ORT and the T5-cache controls refuse a guide request with the same message text, so
  // one expectation covers both modes.
  for (const char* mode : {"--ort-control", "--t5-cache-control"}) {
    const ControlRun refused = run_control(f, {mode, guide.string(), models, encoder, (out / "noise").string(), "1"});
    EXPECT_EQ(refused.process.err, "ORT option control is admitted only for Small CPU10s\n") << mode;
  }
  // 10.000001 seconds is just over ten. The product control accepts it, but the Small CPU10s
  // admission of the external control does not.
  const fs::path longer = request_file(out, "longer", guided_render_request(5, f.track, 0, 10.000001, 0.5, 21, out / "longer"));
  expect_completed(run_control(f, {"--product-track-control", longer.string(), models, encoder}), 5, "render");
  // Refused before conversion starts: stdout is empty, whereas a refusal of the DiT source itself
  // comes after the "converting" line.
  const ControlRun refused = run_control(f, {"--external-track-control", longer.string(), models, encoder,
                                             (out / "noise").string(), (out / "converted").string()});
  EXPECT_EQ(refused.process.err, "External control is Small CPU10s only\n");
  EXPECT_EQ(refused.process.out, "");
}

// Both kinds of failure are checked: one late, after files were written, and one during asset
// verification. Either way the job's own folder must list nothing.
TEST_F(TrackControlModes, FailedJobsLeaveTheirFolderEmpty) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  const fs::path track = out / "long-track.wav";
  // Writes a separate, longer track for the 31-second request below.
  run_guided_script({"track", track.string(), "32"});
  const std::string models = f.render.models.string(), encoder = f.encoder.string();

  // A whole-latent comparison of more than 30 seconds fails after the guide and the traces of
  // the sampling were written; they all go.
  const fs::path request = request_file(out, "long", guided_render_request(6, track, 0, 31.0, 0.5, 1, out / "long"));
  // "--compare-decoder" asks for the whole-decoder comparison. 31.0 seconds exceeds its 30-second
  // limit, but the failure only comes after the guide and the sampling traces exist.
  ControlRun run = run_control(f, {"--product-track-control", request.string(), models, encoder, "-",
                                   "--compare-decoder"});
  EXPECT_EQ(run.process.status, 1);
  // The failed event carries only the error code and the user-facing message.
  EXPECT_EQ(json::to_compact(run.last()),
            "{\"event\":\"failed\",\"request_id\":6,\"error\":{\"code\":\"inference\",\"message\":"
            "\"Couldn\u2019t create music from this track. Your source was kept.\"}}");
  // The internal reason goes to stderr only, ahead of the user message that ends it.
  EXPECT_NE(run.process.err.find("Track creation failed: Whole decoder comparison is limited to30s\n"),
            std::string::npos)
      << run.process.err;
  EXPECT_TRUE(run.process.err.ends_with("Couldn\u2019t create music from this track. Your source was kept.\n"));
  // Everything the job wrote before failing has been removed.
  EXPECT_EQ(folder_names(out / "long"), std::vector<std::string>{});

  // An encoder that is not the pinned one: the job's verification refuses it before any file.
  const fs::path other = request_file(out, "other", guided_render_request(7, f.track, 0, 10.0, 0.5, 1, out / "other"));
  // The T5 model is passed as the encoder. It is not the pinned encoder, so verification rejects
  // its size before the job writes anything.
  run = run_control(f, {"--product-track-control", other.string(), models, (f.render.models / "t5.onnx").string()});
  EXPECT_EQ(run.process.status, 1);
  EXPECT_EQ(run.last().find("event")->text(), "failed");
  EXPECT_NE(run.process.err.find("Track creation failed: Asset size mismatch"), std::string::npos) << run.process.err;
  EXPECT_EQ(folder_names(out / "other"), std::vector<std::string>{});
}

// The guided fixture with the DiT of make_extdata_models.py, whose initializers are embedded,
// in place of the stand-in with external data.
GuidedFixture embedded_dit_fixture(const fs::path& root) {
  // Starts from the usual guided fixture and replaces its DiT with one generated by the script,
  // whose initializers are embedded.
  GuidedFixture f = make_guided_fixture(root);
  const fs::path generated = root / "extdata";
  const std::string command = "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) +
                              "/tests/fixtures/make_extdata_models.py models " + generated.string();
  // std::system returns the script's wait status; a nonzero value is recorded as a failure, and
  // the fixture is still built from whatever was generated.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  // The old external-data file is deleted, so the models folder keeps only the embedded DiT.
  fs::remove(f.render.models / "dit.onnx.data");
  fs::copy_file(generated / "dit.onnx", f.render.models / "dit.onnx", fs::copy_options::overwrite_existing);
  // Repins the four models after the swap; verification would otherwise refuse the new DiT bytes,
  // as the size-mismatch refusals in this file show.
  repin_models(f.render, {"tokenizer.json", "t5.onnx", "dit.onnx", "decoder.onnx"});
  // The fixture's first environment entry is set to the repinned catalogue, so the engine reads
  // the new pins.
  f.env[0] = f.render.catalogue_env;
  return f;
}

// Hex SHA-256 of the whole file, compared against the digests in the conversion report.
std::string file_digest(const fs::path& path) { return sha256_hex(read_file_bytes(path)); }

// Renders from the embedded DiT through the product control, then converts that DiT to external
// data and renders the same request from the converted copy. The test checks the conversion's
// events, files, report and output, and that the conversion folder is never reused.
TEST_F(TrackControlModes, ExternalControlRendersFromTheConvertedDitAsFromItsSource) {
  const GuidedFixture f = embedded_dit_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  write_reference_noise(out / "noise", kRecordedSeed, kTenSecondLatents);
  const std::string models = f.render.models.string(), encoder = f.encoder.string(),
                    noise = (out / "noise").string();
  const fs::path plain_request =
      request_file(out, "plain", guided_render_request(8, f.track, 2.0, 10.0, 0.5, 1, out / "plain"));
  expect_completed(run_control(f, {"--product-track-control", plain_request.string(), models, encoder, noise}), 8,
                   "render");

  const fs::path converted = out / "converted";
  const fs::path request =
      request_file(out, "external", guided_render_request(9, f.track, 2.0, 10.0, 0.5, 1, out / "external"));
  const ControlRun run =
      run_control(f, {"--external-track-control", request.string(), models, encoder, noise, converted.string()});
  expect_completed(run, 9, "render");
  // Expects at least the two conversion stages and one progress event before the final line.
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(json::to_compact(run.lines[0]), R"({"event":"external_data","stage":"converting"})");
  const Value& done = run.lines[1];
  std::vector<std::string> keys;
  for (const json::Member& m : done.members()) keys.push_back(m.key);
  // Pins the member order of the stage event, not only its keys; members() is walked in order.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "stage", "seconds", "report"}));
  EXPECT_EQ(done.find("stage")->text(), "converted_and_verified");
  EXPECT_GT(std::stod(done.find("seconds")->text()), 0.0);
  EXPECT_EQ(done.find("report")->text(), (converted / "conversion.json").string());
  EXPECT_EQ(run.lines[2].find("event")->text(), "progress");

  // The converted folder: its files, pinned by the report, and the model checked by python3-onnx.
  EXPECT_EQ(folder_names(converted), (std::vector<std::string>{"conversion.json", "dit.onnx", "dit.onnx.data"}));
  auto report = json::parse(read_file_bytes(converted / "conversion.json"));
  ASSERT_TRUE(report.has_value());
  // source_sha256 pins the embedded source, while graph_sha256 and data_sha256 pin the two
  // converted files.
  EXPECT_EQ(report->find("source_sha256")->text(), file_digest(f.render.models / "dit.onnx"));
  EXPECT_EQ(report->find("graph_sha256")->text(), file_digest(converted / "dit.onnx"));
  EXPECT_EQ(report->find("data_sha256")->text(), file_digest(converted / "dit.onnx.data"));
  const std::string check = "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) +
                            "/tests/fixtures/make_extdata_models.py check " + converted.string() + " " +
                            (f.render.models / "dit.onnx").string();
  EXPECT_EQ(std::system(check.c_str()), 0) << check;

  // The render from the converted DiT is the render from its source, step by step.
  EXPECT_EQ(read_file_bytes(out / "external" / "result.wav"), read_file_bytes(out / "plain" / "result.wav"));
  // The eight velocity traces, velocity-0 to velocity-7, must match byte for byte, so the renders
  // agree at every step, not only in the final WAV.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "velocity-" + std::to_string(i) + ".f32";
    EXPECT_EQ(read_file_bytes(out / "external" / name), read_file_bytes(out / "plain" / name)) << name;
  }
  EXPECT_TRUE(receipt_of(out / "external").find("render")->find("external_dit_control")->as_bool());
  EXPECT_FALSE(receipt_of(out / "plain").find("render")->find("external_dit_control")->as_bool());

  // The converted folder must be new: a second run stops after its first line and leaves the
  // folder as it was.
  const fs::path again = request_file(out, "again", guided_render_request(10, f.track, 2.0, 10.0, 0.5, 1, out / "again"));
  // Snapshot of the converted data, to show the refused run below leaves it untouched.
  const std::string data = read_file_bytes(converted / "dit.onnx.data");
  const ControlRun second =
      run_control(f, {"--external-track-control", again.string(), models, encoder, noise, converted.string()});
  EXPECT_EQ(second.process.status, 1);
  // The second run prints only the first stage line, then fails when it tries to create the
  // existing folder; os error 17 is EEXIST.
  EXPECT_EQ(second.process.out, "{\"event\":\"external_data\",\"stage\":\"converting\"}\n");
  EXPECT_EQ(second.process.err, "File exists (os error 17)\n");
  EXPECT_EQ(read_file_bytes(converted / "dit.onnx.data"), data);
  // The job's output folder is never created.
  EXPECT_FALSE(fs::exists(out / "again"));
}

// Refuses conversion of a DiT that already keeps its weights outside the graph, and of a source
// that is not the pinned DiT. It also checks what each refusal leaves on disk.
TEST_F(TrackControlModes, ExternalControlRefusesADitThatAlreadyHasExternalData) {
  // The stand-in DiT keeps its weights in "dit.onnx.data", as the pinned DiT does.
  const GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  write_reference_noise(out / "noise", kRecordedSeed, kTenSecondLatents);
  const fs::path request = request_file(out, "request", guided_render_request(1, f.track, 0, 10.0, 0.5, 1, out / "job"));
  const ControlRun run = run_control(f, {"--external-track-control", request.string(), f.render.models.string(),
                                         f.encoder.string(), (out / "noise").string(), (out / "converted").string()});
  EXPECT_EQ(run.process.status, 1);
  // The refusal comes after the converting event is printed.
  EXPECT_EQ(run.process.out, "{\"event\":\"external_data\",\"stage\":\"converting\"}\n");
  EXPECT_EQ(run.process.err, "Source must contain embedded initializers\n");
  // What the conversion wrote stays: the folder with its empty data staging file.
  const std::vector<std::string> staged = {"dit.onnx.data.partial"};
  EXPECT_EQ(folder_names(out / "converted"), staged);
  EXPECT_EQ(fs::file_size(out / "converted" / "dit.onnx.data.partial"), 0u);
  EXPECT_FALSE(fs::exists(out / "job"));
  // A second run into that folder fails at its creation and leaves it as it was.
  const ControlRun again = run_control(f, {"--external-track-control", request.string(), f.render.models.string(),
                                           f.encoder.string(), (out / "noise").string(), (out / "converted").string()});
  EXPECT_EQ(again.process.status, 1);
  EXPECT_EQ(again.process.err, "File exists (os error 17)\n");
  EXPECT_EQ(folder_names(out / "converted"), staged);

  // A source that is not the pinned DiT is refused before anything is converted.
  const fs::path elsewhere = out / "elsewhere";
  // A folder whose dit.onnx is a copy of the T5 model, so the pinned size check fails first.
  fs::create_directories(elsewhere);
  fs::copy_file(f.render.models / "t5.onnx", elsewhere / "dit.onnx");
  const ControlRun other = run_control(f, {"--external-track-control", request.string(), elsewhere.string(),
                                           f.encoder.string(), (out / "noise").string(), (out / "unconverted").string()});
  EXPECT_EQ(other.process.status, 1);
  // starts_with is used because the message continues after this prefix.
  EXPECT_TRUE(other.process.err.starts_with("Asset size mismatch")) << other.process.err;
  // Refused before conversion, so the target folder is never created.
  EXPECT_FALSE(fs::exists(out / "unconverted"));
}

}  // namespace
}  // namespace tamberlin::testing
