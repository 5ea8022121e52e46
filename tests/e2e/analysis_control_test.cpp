// "--analysis-control" and "--analysis-starters-control" end to end with the stand-in MusicCoCa
// pack: the model windows byte for byte against the fixture script's, the pooled vectors
// against the mean of the written embeddings and against numpy, the documents and receipts
// member by member, the lines on standard output; and the refusals, after which nothing that
// a failed run wrote is left.
#include <gtest/gtest.h>

#include <cmath>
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

// The engine embeds in single precision, the reference in double precision.
constexpr double kTolerance = 1e-6;

// Keys come in document order, so comparing lists also checks member order.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.members()) keys.push_back(m.key);
  return keys;
}

// An absent or non-number member gives NaN, which equals nothing, so it fails EXPECT_EQ and
// EXPECT_NEAR.
double number(const Value* v) { return v && v->is_number() ? std::stod(v->text()) : std::nan(""); }
// An absent or non-string member reads as "<missing>", so two absent members compare equal.
std::string text(const Value* v) { return v && v->is_string() ? v->text() : "<missing>"; }

// For example, numbered("actual-window-", 1) gives "actual-window-1.f32".
std::string numbered(const std::string& prefix, size_t i) { return prefix + std::to_string(i) + ".f32"; }

void expect_close(const std::vector<float>& actual, const Value& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.items().size()) << what;
  double worst = 0;
  // Each float is widened to double before subtracting, and the largest gap is kept.
  for (size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::fabs(actual[i] - number(&expected.items()[i])));
  EXPECT_LE(worst, kTolerance) << what;
}

// The F32 mean of the window embeddings, summed in order.
std::vector<float> mean_of_embeddings(const fs::path& folder, size_t windows) {
  // 768 floats per embedding, to match the 3072-byte pooled file.
  std::vector<float> sum(768, 0.0f);
  for (size_t w = 0; w < windows; ++w) {
    const std::vector<float> e = read_f32(folder / numbered("actual-embedding-", w));
    EXPECT_EQ(e.size(), 768u);
    // Bounding by 768 keeps a wrongly sized trace from writing past sum; its size is already
    // flagged above.
    for (size_t i = 0; i < e.size() && i < 768; ++i) sum[i] += e[i];
  }
  // Dividing in float, for example by 2 windows, gives the exact values the pooled file is
  // compared to, not just close ones.
  for (float& x : sum) x /= float(windows);
  return sum;
}

// Matches in the same order with the same moods and blends, scores within the tolerance.
void expect_matches(const Value& actual, const Value& expected, const std::string& what) {
  ASSERT_EQ(actual.items().size(), expected.items().size()) << what;
  for (size_t i = 0; i < actual.items().size(); ++i) {
    const Value& a = actual.items()[i];
    const Value& e = expected.items()[i];
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"mood_id", "blend", "score"})) << what;
    EXPECT_EQ(text(a.find("mood_id")), text(e.find("mood_id"))) << what << " " << i;
    // The blend must match exactly; only the score gets the tolerance.
    EXPECT_EQ(number(a.find("blend")), number(e.find("blend"))) << what << " " << i;
    EXPECT_NEAR(number(a.find("score")), number(e.find("score")), kTolerance) << what << " " << i;
  }
}

// The traces of every window and the pooled file of one run, checked against the expectations.
void expect_traces(const fs::path& folder, const fs::path& pooled, const Value& expected) {
  // The expected window hashes decide how many windows are checked.
  const auto& windows = expected.find("window_sha256")->items();
  for (size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(sha256_of_file(folder / numbered("actual-window-", i)), windows[i].text()) << i;
    // Per window: 126976 feature floats and 768 embedding floats, 4 bytes each.
    EXPECT_EQ(fs::file_size(folder / numbered("actual-features-", i)), 4u * 126976) << i;
    EXPECT_EQ(fs::file_size(folder / numbered("actual-embedding-", i)), 4u * 768) << i;
  }
  EXPECT_EQ(fs::file_size(pooled), 3072u);
  // The pooled file must equal the plain float mean exactly, and also be close to the reference.
  EXPECT_EQ(read_f32(pooled), mean_of_embeddings(folder, windows.size()));
  expect_close(read_f32(pooled), *expected.find("pooled"), "pooled");
}

class AnalysisControl : public ::testing::Test {
 protected:
  // Each test gets its own fixture folder.
  void SetUp() override { fixture = make_controls_fixture(test_temp_dir("controls")); }
  // The first three arguments are the source, the listening folder and the pooled path; the tail
  // adds the JSON path and any switches.
  ProcessResult analyse(const fs::path& source, const fs::path& pooled, const std::vector<std::string>& tail) const {
    std::vector<std::string> args = {source.string(), fixture.matching.string(), pooled.string()};
    args.insert(args.end(), tail.begin(), tail.end());
    return run_control(fixture, "--analysis-control", args);
  }
  // The temp folder is removed only when the test passed, so a failed run can be inspected.
  void TearDown() override { remove_test_temp_dir_if_passed(); }
  ControlsFixture fixture;
};

TEST_F(AnalysisControl, ProductDecoderAnalyzesAndMediaFoundationMatches) {
  const Value expectations = control_expectations("analysis");
  const fs::path source = control_fixture("analysis/duo.wav");
  struct Variant {
    std::string name;
    std::vector<std::string> switches;
    std::string operation, kind, decoder;
    bool averaging;
  } variants[] = {
      {"default", {}, "analyze", "analysis", "product default", true},
      // Only the exact switch selects the system decoders.
      {"other case", {"--MATCH-MF"}, "analyze", "analysis", "product default", true},
      {"match", {"--match-mf", "ignored"}, "match", "match", "Windows Media Foundation", false},
  };
  // The match variant also passes an extra argument, which is ignored, and the run still succeeds.
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path folder = test_temp_dir(v.name);
    const Value& expected = *expectations.find(v.operation);
    std::vector<std::string> tail = {(folder / "analysis.json").string()};
    tail.insert(tail.end(), v.switches.begin(), v.switches.end());
    ProcessResult r = analyse(source, folder / "pooled.f32", tail);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Two outputs plus three traces for each of the source's two windows, sorted before
    // comparison.
    std::vector<std::string> names = {"analysis.json", "pooled.f32"};
    for (size_t i = 0; i < 2; ++i)
      for (const char* family : {"actual-embedding-", "actual-features-", "actual-window-"})
        names.push_back(numbered(family, i));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_names(folder), names);
    expect_traces(folder, folder / "pooled.f32", expected);

    const std::string document_text = read_file_bytes(folder / "analysis.json");
    auto document = json::parse(document_text);
    ASSERT_TRUE(document.has_value());
    // The saved document is pretty-printed, and standard output carries the same document compact
    // on one line.
    EXPECT_EQ(document_text, json::to_pretty(*document));
    EXPECT_EQ(r.out, json::to_compact(*document) + "\n");
    // The result members depend on the operation; control_decode and reference_match always
    // follow.
    const std::vector<std::string> result_keys =
        v.operation == "analyze" ? std::vector<std::string>{"kind", "duration", "suggestions", "tempo"}
                                 : std::vector<std::string>{"kind", "duration", "matches", "confidence"};
    std::vector<std::string> keys = result_keys;
    keys.push_back("control_decode");
    keys.push_back("reference_match");
    EXPECT_EQ(keys_of(*document), keys);
    EXPECT_EQ(text(document->find("kind")), v.kind);
    EXPECT_EQ(number(document->find("duration")), number(expected.find("duration")));
    // Only the match variant turns channel averaging off.
    EXPECT_EQ(json::to_compact(*document->find("control_decode")),
              "{\"decoder\":\"" + v.decoder + "\",\"averaging_channels\":" + (v.averaging ? "true" : "false") +
                  ",\"model_src\":\"mac-model-sinc48-cutoff90-2\"}");
    const Value& reference = *document->find("reference_match");
    EXPECT_EQ(keys_of(reference), (std::vector<std::string>{"matches", "confidence", "channel_policy"}));
    // reference_match appears in both operations and is checked against the same expectations.
    expect_matches(*reference.find("matches"), *expected.find("reference_match")->find("matches"), "reference");
    EXPECT_EQ(text(reference.find("confidence")), text(expected.find("reference_match")->find("confidence")));
    EXPECT_EQ(text(reference.find("channel_policy")),
              "same pooled vector; channel policy recorded in control_decode");
    if (v.operation == "match") {
      expect_matches(*document->find("matches"), *expected.find("matches"), "result");
      // In match mode the result's matches equal the reference's exactly.
      EXPECT_EQ(document->find("matches")->items(), reference.find("matches")->items());
      EXPECT_EQ(text(document->find("confidence")), text(expected.find("confidence")));
    } else {
      const auto& got = document->find("suggestions")->items();
      const auto& want = expected.find("suggestions")->items();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(text(got[i].find("category")), text(want[i].find("category"))) << i;
        EXPECT_EQ(text(got[i].find("value")), text(want[i].find("value"))) << i;
        EXPECT_NEAR(number(got[i].find("score")), number(want[i].find("score")), kTolerance) << i;
      }
      const Value* tempo = document->find("tempo");
      ASSERT_NE(tempo, nullptr);
      // tempo may be null; when it is not, it has exactly bpm and strength.
      if (!tempo->is_null()) {
        EXPECT_EQ(keys_of(*tempo), (std::vector<std::string>{"bpm", "strength"}));
      }
    }
  }
}

TEST_F(AnalysisControl, AFailedModeKeepsWhatTheRunWrote) {
  const fs::path source = control_fixture("analysis/duo.wav");
  const fs::path scratch = test_temp_dir("scratch");
  write_file_bytes(scratch / "notes.wav", "this is no audio\n");
  const fs::path taken_json = test_temp_dir("taken-json"), taken_pooled = test_temp_dir("taken-pooled"),
                 traced = test_temp_dir("traced"), missing = test_temp_dir("missing"), bad = test_temp_dir("bad");
  write_file_bytes(taken_json / "analysis.json", "an earlier document");
  write_file_bytes(taken_pooled / "pooled.f32", "an earlier vector");
  // An empty window-0 trace already in this folder makes the run stop at its first trace.
  write_file_bytes(traced / "actual-window-0.f32", "");
  // The traces of the two windows of the source, with the names given.
  auto with_traces = [](std::vector<std::string> names) {
    for (size_t i = 0; i < 2; ++i)
      for (const char* family : {"actual-embedding-", "actual-features-", "actual-window-"})
        names.push_back(numbered(family, i));
    std::sort(names.begin(), names.end());
    return names;
  };
  // Each case lists what the folder holds afterwards. A missing JSON path or an existing JSON file
  // is found only after the traces and pooled file are written. An existing pooled file is found
  // after the traces. An existing trace or unreadable audio stops the run before anything is
  // written.
  struct Case {
    std::string name;
    fs::path source, folder;
    std::vector<std::string> tail;
    std::string err;
    std::vector<std::string> left;  // what the folder holds afterwards
  } cases[] = {
      {"no analysis JSON", source, missing, {}, "analysis JSON", with_traces({"pooled.f32"})},
      {"existing analysis JSON", source, taken_json, {(taken_json / "analysis.json").string()},
       "File exists (os error 17)", with_traces({"analysis.json", "pooled.f32"})},
      {"existing pooled file", source, taken_pooled, {(taken_pooled / "out.json").string()},
       "Couldn\u2019t save the analysis control.", with_traces({"pooled.f32"})},
      // A second run into the same folder meets the trace of window 0.
      {"existing trace", source, traced, {(traced / "out.json").string()}, "Couldn\u2019t analyze this track. Try again.",
       {"actual-window-0.f32"}},
      {"no audio", scratch / "notes.wav", bad, {(bad / "out.json").string()}, "Couldn\u2019t read this audio file.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = analyse(c.source, c.folder / "pooled.f32", c.tail);
    // Every case fails with status 1, its message plus a newline on standard error, and nothing on
    // standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(folder_names(c.folder), c.left);
  }
  EXPECT_EQ(read_file_bytes(taken_json / "analysis.json"), "an earlier document");
  EXPECT_EQ(read_file_bytes(taken_pooled / "pooled.f32"), "an earlier vector");
  // The earlier files are untouched, and the run with no JSON path still wrote a full 768-float
  // pooled file.
  EXPECT_EQ(read_file_bytes(missing / "pooled.f32").size(), 768u * 4);
  // A second run beside the pooled file of the first meets the trace of window 0 and stops.
  ProcessResult again = analyse(source, missing / "pooled.f32", {(missing / "analysis.json").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Couldn\u2019t analyze this track. Try again.\n");
  // The second run adds nothing to the folder.
  EXPECT_EQ(folder_names(missing), with_traces({"pooled.f32"}));
}

TEST_F(AnalysisControl, AChangedListeningFileIsRefusedByItsPin) {
  const fs::path encoder = fixture.matching / "music_encoder.tflite";
  std::string bytes = read_file_bytes(encoder);
  // Flipping one bit a third of the way in is enough to break the encoder's pin.
  bytes[bytes.size() / 3] ^= 0x01;
  write_file_bytes(encoder, bytes);
  const fs::path folder = test_temp_dir("out");
  ProcessResult r = analyse(control_fixture("analysis/duo.wav"), folder / "pooled.f32", {(folder / "a.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Download the track listening files again.\n");
  // The pin is checked before any output is written.
  EXPECT_TRUE(folder_names(folder).empty());
}

// ---- starters ------------------------------------------------------------------------------

class StartersControl : public AnalysisControl {
 protected:
  // Arguments: the listening folder, the folder of sources, then the output folder.
  ProcessResult starters(const fs::path& sources, const fs::path& out) const {
    return run_control(fixture, "--analysis-starters-control",
                       {fixture.matching.string(), sources.string(), out.string()});
  }
};

TEST_F(StartersControl, MatchesTheTwelveStartersInSortedOrder) {
  const Value expectations = control_expectations("starters");
  const fs::path out = test_temp_dir("out") / "starters";
  ProcessResult r = starters(control_fixture("starters/sources"), out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::vector<Value> lines = output_lines(r.out);
  // One starter event per track, then the receipt.
  ASSERT_EQ(lines.size(), 13u);
  std::vector<std::string> stems;
  // The member order of the expectations gives the sorted stem order the run must follow.
  for (const auto& m : expectations.members()) stems.push_back(m.key);
  ASSERT_EQ(stems.size(), 12u);
  for (size_t i = 0; i < 12; ++i)
    EXPECT_EQ(json::to_compact(lines[i]), "{\"event\":\"starter\",\"stem\":" + json::quote(stems[i]) +
                                              ",\"index\":" + std::to_string(i) + ",\"total\":12}");
  const std::string receipt_text = read_file_bytes(out / "receipt.json");
  auto receipt = json::parse(receipt_text);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt_text, json::to_pretty(*receipt));
  // The last line on standard output is the receipt itself.
  EXPECT_EQ(lines.back(), *receipt);
  EXPECT_EQ(keys_of(*receipt), (std::vector<std::string>{"schema", "track_count", "decoder_policy", "model_src",
                                                         "normalization", "tracks"}));
  EXPECT_EQ(text(receipt->find("schema")), "tamberlin.starter-native/1");
  EXPECT_EQ(number(receipt->find("track_count")), 12);
  EXPECT_EQ(text(receipt->find("decoder_policy")),
            "actual product Match path; AAC/MP3 native MF, other codecs portable");
  EXPECT_EQ(text(receipt->find("model_src")), "mac-model-sinc48-cutoff90-2");
  EXPECT_EQ(text(receipt->find("normalization")),
            "raw per-window sum / Float(window_count); ranking normalizes afterwards");

  // The output folder holds one folder per stem plus the receipt over all.
  std::vector<std::string> names = stems;
  names.push_back("receipt.json");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder_names(out), names);
  const auto& tracks = receipt->find("tracks")->items();
  ASSERT_EQ(tracks.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(stems[i]);
    const Value& expected = *expectations.find(stems[i]);
    const fs::path folder = out / stems[i];
    const Value& track = tracks[i];
    EXPECT_EQ(keys_of(track), (std::vector<std::string>{"stem", "source_sha256", "result"}));
    EXPECT_EQ(text(track.find("stem")), stems[i]);
    EXPECT_EQ(text(track.find("source_sha256")), text(expected.find("sha256")));
    auto own = json::parse(read_file_bytes(folder / "receipt.json"));
    ASSERT_TRUE(own.has_value());
    // Each track's own receipt equals its entry in the receipt over all.
    EXPECT_EQ(*own, track);

    const Value& result = *track.find("result");
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"kind", "duration", "matches", "confidence"}));
    EXPECT_EQ(text(result.find("kind")), "match");
    const size_t windows = size_t(number(expected.find("windows")));
    std::vector<std::string> files = {"pooled.f32", "receipt.json"};
    for (size_t w = 0; w < windows; ++w)
      for (const char* family : {"actual-embedding-", "actual-features-", "actual-window-"})
        files.push_back(numbered(family, w));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(folder_names(folder), files);
    // The pooled file of every track is the exact float mean of its embeddings, lossless or not.
    EXPECT_EQ(read_f32(folder / "pooled.f32"), mean_of_embeddings(folder, windows));
    if (expected.find("lossless")->as_bool()) {
      EXPECT_EQ(number(result.find("duration")), number(expected.find("duration")));
      expect_close(read_f32(folder / "pooled.f32"), *expected.find("pooled"), "pooled");
      expect_matches(*result.find("matches"), *expected.find("matches"), "matches");
      EXPECT_EQ(text(result.find("confidence")), text(expected.find("confidence")));
    } else {
      // The AAC starter goes through the system decoders; its samples are the codec's own.
      EXPECT_NEAR(number(result.find("duration")), number(expected.find("duration")), 0.05);
      // Only the number of matches is checked for the AAC starter.
      EXPECT_EQ(result.find("matches")->items().size(), 3u);
    }
  }
}

TEST_F(StartersControl, RefusalsKeepWhatTheRunWrote) {
  const fs::path sources = control_fixture("starters/sources");
  const fs::path scratch = test_temp_dir("scratch"), out = test_temp_dir("out");
  std::vector<fs::path> all;
  for (const auto& entry : fs::directory_iterator(sources))
    if (entry.path().extension() != ".txt") all.push_back(entry.path());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 12u);
  // Folders of starters: `count` of the fixture's, plus extra names.
  auto starter_folder = [&](const std::string& name, size_t count, const std::vector<std::string>& extra) {
    const fs::path folder = scratch / name;
    fs::create_directories(folder);
    for (size_t i = 0; i < count; ++i) fs::copy_file(all[i], folder / all[i].filename());
    for (const std::string& e : extra) write_file_bytes(folder / e, "this is no audio\n");
    return folder;
  };
  // An existing subfolder makes "used" a non-empty output folder.
  fs::create_directories(out / "used" / "old");
  // lines counts the lines expected on standard output. Only the unreadable case prints any: one
  // event for each of the twelve starters, including the one that failed. A file named only ".m4a"
  // does not count, which leaves eleven starters in that case.
  struct Case {
    std::string name;
    fs::path sources, out;
    std::string err;
    size_t lines;
  } cases[] = {
      {"used folder", sources, out / "used", "Use a new empty output directory", 0},
      {"eleven", starter_folder("eleven", 11, {}), out / "a" / "b", "Expected the twelve bundled starter files", 0},
      {"thirteen", starter_folder("thirteen", 12, {"Zephyr.m4a"}), out / "c", "Expected the twelve bundled starter files",
       0},
      {"a bare extension", starter_folder("bare", 11, {".m4a"}), out / "d", "Expected the twelve bundled starter files",
       0},
      // A starter whose name is not UTF-8 still counts; its stem is refused (it sorts first).
      {"a name that is not UTF-8", starter_folder("latin1", 11, {"0\xE9t\xE9.m4a"}), out / "g", "Source filename", 0},
      // The broken starter sorts last, after eleven finished ones.
      {"unreadable", starter_folder("unreadable", 11, {"Zephyr.m4a"}), out / "e",
       "Couldn\u2019t read this audio file.", 12},
      {"no folder", scratch / "none", out / "f", "No such file or directory (os error 2)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = starters(c.sources, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(output_lines(r.out).size(), c.lines);
  }
  // Every refused run still made its output folder, even the one with no source folder, while
  // "used" kept only its earlier subfolder.
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"a", "c", "d", "e", "f", "g", "used"}));
  EXPECT_EQ(folder_names(out / "used"), std::vector<std::string>{"old"});
  // Runs refused before any starter was read leave their folders empty.
  for (const fs::path& early : {out / "a" / "b", out / "c", out / "d", out / "f", out / "g"})
    EXPECT_EQ(folder_names(early), std::vector<std::string>{}) << early;
  // The run that failed at its last starter keeps the eleven finished starter folders and the
  // folder of the twelfth, whose audio could not be read; there is no receipt over all.
  std::vector<std::string> stems;
  // The eleven copied starters plus the unreadable Zephyr.
  for (size_t i = 0; i < 11; ++i) stems.push_back(all[i].stem().string());
  stems.push_back("Zephyr");
  std::sort(stems.begin(), stems.end());
  EXPECT_EQ(folder_names(out / "e"), stems);
  // The failed starter's folder exists but holds nothing.
  EXPECT_EQ(folder_names(out / "e" / "Zephyr"), std::vector<std::string>{});
  const std::vector<std::string> finished = folder_names(out / "e" / all[0].stem());
  // A finished starter keeps its own receipt and pooled file.
  EXPECT_TRUE(std::find(finished.begin(), finished.end(), "receipt.json") != finished.end());
  EXPECT_TRUE(std::find(finished.begin(), finished.end(), "pooled.f32") != finished.end());
  // A second run into that folder is refused before the starters are read.
  ProcessResult again = starters(sources, out / "e");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Use a new empty output directory\n");
  // The refused second run leaves the folder as the first left it.
  EXPECT_EQ(folder_names(out / "e"), stems);
}

}  // namespace
}  // namespace tamberlin::testing
