// "--decode-control" end to end on generated 16 kHz tracks: every raw file against the numpy
// decode of the fixture script (byte for byte, since 16-bit PCM and a 16 kHz model window need
// no rounding), the packet traces, the receipt and the lines on standard output; and the
// refusals, each leaving no output folder behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/control_run.h"
#include "tests/support/control_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Keys in the order the object holds them, so comparisons below check field order as well as
// names.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.members()) keys.push_back(m.key);
  return keys;
}

// A missing or non-number value becomes UINT64_MAX so the comparison fails instead of
// dereferencing null. std::stoull keeps only leading digits, so this suits integer fields only.
uint64_t integer(const Value* v) { return v && v->is_number() ? std::stoull(v->text()) : UINT64_MAX; }

// Each test gets a fresh controls fixture in its own temp folder. The folder is removed only when
// the test passed, so a failure leaves its files for inspection.
class DecodeControl : public ::testing::Test {
 protected:
  void SetUp() override { fixture = make_controls_fixture(test_temp_dir("controls")); }
  void TearDown() override { remove_test_temp_dir_if_passed(); }
  ControlsFixture fixture;
};

TEST_F(DecodeControl, WritesEveryDecodeAsTheNumpyReferenceHasIt) {
  // Per-track reference values from the fixture script: frames, rate, channels, duration, digests,
  // and a list of seek windows with their start, frame count and digests.
  const Value expected_all = control_expectations("decode");
  for (const char* track : {"stereo.wav", "long-mono.wav"}) {
    SCOPED_TRACE(track);
    const Value& expected = *expected_all.find(track);
    // Missing parent folders are made.
    const fs::path out = test_temp_dir(std::string("out-") + track) / "new" / "decode";
    // out and its parent "new" do not exist yet, so a passing run shows that the control creates
    // both.
    ProcessResult r = run_control(fixture, "--decode-control", {control_fixture(std::string("decode/") + track).string(),
                                                                 out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto& windows = expected.find("windows")->items();
    // The expected listing has four fixed files plus three per window. family[0] == 'p' picks
    // .json only for packets-window-, so two windows give 4 + 6 = 10 names.
    std::vector<std::string> names = {"continuous-packets.json", "continuous.f32", "decode-receipt.json",
                                      "raw-first-8192.f32"};
    for (size_t i = 0; i < windows.size(); ++i)
      for (const char* family : {"converted-window-", "packets-window-", "source-window-"})
        names.push_back(family + std::to_string(i) + (family[0] == 'p' ? ".json" : ".f32"));
    // Sorted, since the families were appended window by window rather than alphabetically.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_names(out), names);

    const uint64_t frames = integer(expected.find("frames"));
    // continuous.f32 is interleaved stereo F32, 2 channels × 4 bytes = 8 bytes a frame; 16000
    // frames would make 128000 bytes.
    EXPECT_EQ(fs::file_size(out / "continuous.f32"), 8 * frames);
    EXPECT_EQ(sha256_of_file(out / "continuous.f32"), expected.find("continuous_sha256")->text());
    EXPECT_EQ(sha256_of_file(out / "raw-first-8192.f32"), expected.find("raw_first_sha256")->text());

    auto receipt = json::parse(read_file_bytes(out / "decode-receipt.json"));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(keys_of(*receipt),
              (std::vector<std::string>{"schema", "decoder", "source_sha256", "rate", "priming_frames", "channels",
                                        "output_channels", "frames", "duration", "source_layout", "converted_layout",
                                        "starts", "windows"}));
    EXPECT_EQ(receipt->find("schema")->text(), "tamberlin.decode-control/1");
    EXPECT_EQ(receipt->find("decoder")->text(), "Windows Media Foundation");
    EXPECT_EQ(receipt->find("source_sha256")->text(), expected.find("source_sha256")->text());
    EXPECT_EQ(integer(receipt->find("rate")), integer(expected.find("rate")));
    // These WAV sources carry no priming, so the receipt must report zero priming frames rather
    // than any value the reference holds.
    EXPECT_EQ(integer(receipt->find("priming_frames")), 0u);
    EXPECT_EQ(integer(receipt->find("channels")), integer(expected.find("channels")));
    // Output is two channels even for long-mono.wav: channels echoes the source, but
    // output_channels is fixed at 2.
    EXPECT_EQ(integer(receipt->find("output_channels")), 2u);
    EXPECT_EQ(integer(receipt->find("frames")), frames);
    EXPECT_EQ(std::stod(receipt->find("duration")->text()), std::stod(expected.find("duration")->text()));
    EXPECT_EQ(receipt->find("source_layout")->text(),
              "interleaved stereo F32 little-endian; original channel order; no normalization");
    EXPECT_EQ(receipt->find("converted_layout")->text(),
              "presentation-aligned model sinc; first channel; mono16000 padded to160000");

    const auto& records = receipt->find("windows")->items();
    ASSERT_EQ(records.size(), windows.size());
    ASSERT_EQ(receipt->find("starts")->items().size(), windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      SCOPED_TRACE("window " + std::to_string(i));
      const std::string n = std::to_string(i);
      const Value& record = records[i];
      // start and length come from the reference, so the receipt, the starts array and the file
      // sizes are each checked against numpy rather than against each other.
      const uint64_t start = integer(windows[i].find("start")), length = integer(windows[i].find("frames"));
      EXPECT_EQ(integer(&receipt->find("starts")->items()[i]), start);
      EXPECT_EQ(keys_of(record), (std::vector<std::string>{"index", "start", "frames", "source_channels",
                                                           "source_rate", "converted_frames",
                                                           "seek_vs_continuous_relative_l2",
                                                           "seek_vs_continuous_max_abs", "packet_count"}));
      EXPECT_EQ(integer(record.find("index")), i);
      EXPECT_EQ(integer(record.find("start")), start);
      EXPECT_EQ(integer(record.find("frames")), length);
      EXPECT_EQ(integer(record.find("source_channels")), 2u);
      EXPECT_EQ(integer(record.find("source_rate")), 16000u);
      EXPECT_EQ(integer(record.find("converted_frames")), 160000u);
      // PCM seeks land on the same samples as the continuous decode.
      EXPECT_EQ(record.find("seek_vs_continuous_relative_l2")->text(), "0.0");
      EXPECT_EQ(record.find("seek_vs_continuous_max_abs")->text(), "0.0");
      // Source windows use the same 8-byte stereo F32 frames as continuous.f32.
      EXPECT_EQ(fs::file_size(out / ("source-window-" + n + ".f32")), 8 * length);
      EXPECT_EQ(sha256_of_file(out / ("source-window-" + n + ".f32")), windows[i].find("source_sha256")->text());
      EXPECT_EQ(sha256_of_file(out / ("converted-window-" + n + ".f32")),
                windows[i].find("converted_sha256")->text());

      // The trace: as many packets as counted, and their kept frames make up the window.
      auto trace = json::parse(read_file_bytes(out / ("packets-window-" + n + ".json")));
      ASSERT_TRUE(trace.has_value());
      const auto& packets = trace->find("packets")->items();
      EXPECT_EQ(integer(record.find("packet_count")), packets.size());
      // The kept_frames of all packets must add up to the window length, so no frame may be
      // dropped or counted twice across packet boundaries.
      uint64_t kept = 0;
      for (const Value& p : packets) {
        EXPECT_EQ(keys_of(p), (std::vector<std::string>{"timestamp_ticks", "frame_start", "raw_frame_start",
                                                        "priming_frames", "frames", "buffer_bytes", "flags",
                                                        "kept_start", "kept_frames"}));
        kept += integer(p.find("kept_frames"));
      }
      EXPECT_EQ(kept, length);
    }

    // One "decode" event per decode before it, then the receipt as it stands in its file.
    const std::vector<Value> lines = output_lines(r.out);
    ASSERT_EQ(lines.size(), windows.size() + 2);
    EXPECT_EQ(json::to_compact(lines[0]),
              "{\"event\":\"decode\",\"phase\":\"continuous\",\"frames\":" + std::to_string(frames) + "}");
    for (size_t i = 0; i < windows.size(); ++i)
      EXPECT_EQ(json::to_compact(lines[i + 1]), "{\"event\":\"decode\",\"phase\":\"seek\",\"window\":" +
                                                    std::to_string(i) + ",\"start\":" +
                                                    std::to_string(integer(windows[i].find("start"))) + "}");
    // The last line equals the parsed receipt file, and the file must be its pretty form byte for
    // byte.
    EXPECT_EQ(lines.back(), *receipt);
    EXPECT_EQ(read_file_bytes(out / "decode-receipt.json"), json::to_pretty(*receipt));
  }
}

TEST_F(DecodeControl, RefusalsLeaveTheFolderTheyMadeEmpty) {
  // Each refusal gets its own output folder under scratch, so the final listing shows which
  // folders were made.
  const fs::path scratch = test_temp_dir("refusals");
  write_file_bytes(scratch / "notes.wav", "this is no audio\n");
  const fs::path used = scratch / "used";
  fs::create_directories(used / "sub");
  struct Case {
    std::string source;
    fs::path out;
    std::string err;
    // A refusal is expected before any event, so every case expects 0 lines.
    size_t lines;  // events printed before the failure
  } cases[] = {
      {control_fixture("decode/three-channels.wav").string(), scratch / "a" / "three",
       "Decode control accepts mono/stereo up to180s", 0},
      {control_fixture("decode/too-long.wav").string(), scratch / "b" / "long",
       "Decode control accepts mono/stereo up to180s", 0},
      {(scratch / "missing.wav").string(), scratch / "c", "No such file or directory", 0},
      {(scratch / "notes.wav").string(), scratch / "d", "", 0},
      // A folder holding anything is refused before the source is opened.
      {(scratch / "missing.wav").string(), used, "Use a new empty decode folder", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.out.string());
    ProcessResult r = run_control(fixture, "--decode-control", {c.source, c.out.string()});
    EXPECT_EQ(r.status, 1);
    // An empty err marks the unreadable notes.wav: its wording comes from the decoder, so only a
    // nonempty standard error is required.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err + "\n");
    } else {
      EXPECT_NE(r.err, "");
    }
    EXPECT_EQ(output_lines(r.out).size(), c.lines);
    // The folder is made before anything else is looked at; a refusal writes nothing into it.
    if (c.out == used)
      EXPECT_EQ(folder_names(used), std::vector<std::string>{"sub"});
    else
      EXPECT_EQ(folder_names(c.out), std::vector<std::string>{});
  }
  // Only the folders the cases named and the files set up beforehand remain. "a" and "b" hold only
  // their empty subfolders, which shows that missing parents are made even when the run is
  // refused.
  EXPECT_EQ(folder_names(scratch), (std::vector<std::string>{"a", "b", "c", "d", "notes.wav", "used"}));
}

}  // namespace
}  // namespace tamberlin::testing
