// "--analysis-windows-control" end to end over the fixture script's recorded windows and
// features: the 15 window events, the 31 files with their vectors against the numpy reference of
// the stand-in MusicCoCa models, the pooled files against the mean of the written embeddings,
// the receipt; and the refusals of the reference folders (counts, sizes, digests, values), none
// of which leaves an output folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/catalogue/digest.h"
#include "tests/e2e/control_run.h"
#include "tests/support/control_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The engine runs the stand-in models in single precision, the reference in double precision.
constexpr float kFeatureTolerance = 1e-3f;
// Both tolerances bound the largest absolute elementwise difference returned by max_difference.
constexpr float kEmbeddingTolerance = 1e-6f;

// Returns infinity when the sizes differ, so any EXPECT_LE on the result fails; otherwise returns
// the largest |a[i]-b[i]|, e.g. {1,2} against {1,2.5} gives 0.5.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return std::numeric_limits<float>::infinity();
  float worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// The F32 mean of the files, summed in order from zero.
std::vector<float> mean_of(const std::vector<fs::path>& files) {
  // Sums in file order in float, then divides by the count. This is the pooling the receipt
  // describes, so the pooled files are compared with exact equality. A file of the wrong length
  // fails the test; only its first 768 values are summed.
  std::vector<float> sum(768, 0.0f);
  for (const fs::path& f : files) {
    const std::vector<float> v = read_f32(f);
    EXPECT_EQ(v.size(), 768u) << f;
    for (size_t i = 0; i < v.size() && i < 768; ++i) sum[i] += v[i];
  }
  // With the five windows here, each sum is divided by 5.0f.
  for (float& x : sum) x /= float(files.size());
  return sum;
}

// For example, numbered("fresh-features-", 2) gives "fresh-features-2.f32".
std::string numbered(const std::string& prefix, size_t i, const std::string& suffix = ".f32") {
  return prefix + std::to_string(i) + suffix;
}

class WindowsControl : public ::testing::Test {
 protected:
  // Each test gets a new fixture, so the test that corrupts the model file affects no other test.
  void SetUp() override { fixture = make_controls_fixture(test_temp_dir("controls")); }
  ProcessResult run(const fs::path& windows, const fs::path& features, const fs::path& out) const {
    // The engine's argument order is matching folder, windows folder, features folder, then output
    // folder.
    return run_control(fixture, "--analysis-windows-control",
                       {fixture.matching.string(), windows.string(), features.string(), out.string()});
  }
  void TearDown() override { remove_test_temp_dir_if_passed(); }
  ControlsFixture fixture;
};

// A successful run over the recorded windows, checking every output file against the reference or
// against the other sessions, plus the event lines and the receipt.
TEST_F(WindowsControl, RunsThreeSessionArrangementsOverTheRecordedWindows) {
  const fs::path out = test_temp_dir("out") / "windows";
  const fs::path expected = control_fixture("windows/expected");
  ProcessResult r = run(control_fixture("windows/mac-windows"), control_fixture("windows/mac-features"), out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The six singly named files; the loop below adds 5 families × 5 windows = 25, for 31 in all.
  std::vector<std::string> names = {"fresh-pooled.f32", "mac-features-pooled.f32", "receipt.json",
                                    "repeated-window-0-embedding.f32", "repeated-window-0-features.f32",
                                    "retained-pooled.f32"};
  for (size_t i = 0; i < 5; ++i)
    for (const char* family : {"retained-features-", "retained-embedding-", "fresh-features-", "fresh-embedding-",
                               "mac-features-embedding-"})
      names.push_back(numbered(family, i));
  // folder_names is compared against this list in sorted order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder_names(out), names);

  std::vector<fs::path> retained, fresh, mac;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    const std::vector<float> features = read_f32(out / numbered("retained-features-", i));
    // 126976 = 1 × 992 × 128, the features_shape in the receipt.
    EXPECT_EQ(features.size(), 126976u);
    EXPECT_LE(max_difference(features, read_f32(expected / numbered("features-", i))), kFeatureTolerance);
    EXPECT_LE(max_difference(read_f32(out / numbered("retained-embedding-", i)),
                             read_f32(expected / numbered("embedding-", i))),
              kEmbeddingTolerance);
    // A fresh library instance computes what the retained one did, up to the order of its sums.
    EXPECT_LE(max_difference(read_f32(out / numbered("fresh-features-", i)), features), kFeatureTolerance);
    EXPECT_LE(max_difference(read_f32(out / numbered("fresh-embedding-", i)),
                             read_f32(out / numbered("retained-embedding-", i))),
              kEmbeddingTolerance);
    EXPECT_LE(max_difference(read_f32(out / numbered("mac-features-embedding-", i)),
                             read_f32(expected / numbered("mac-features-embedding-", i))),
              kEmbeddingTolerance);
    retained.push_back(out / numbered("retained-embedding-", i));
    fresh.push_back(out / numbered("fresh-embedding-", i));
    mac.push_back(out / numbered("mac-features-embedding-", i));
  }
  // Running window 0 again in the retained session must reproduce its first result.
  EXPECT_LE(max_difference(read_f32(out / "repeated-window-0-features.f32"), read_f32(out / "retained-features-0.f32")),
            kFeatureTolerance);
  EXPECT_LE(max_difference(read_f32(out / "repeated-window-0-embedding.f32"),
                           read_f32(out / "retained-embedding-0.f32")),
            kEmbeddingTolerance);
  // Exact equality: the engine's pooling must match mean_of's ordered float sum bit for bit.
  EXPECT_EQ(read_f32(out / "retained-pooled.f32"), mean_of(retained));
  EXPECT_EQ(read_f32(out / "fresh-pooled.f32"), mean_of(fresh));
  EXPECT_EQ(read_f32(out / "mac-features-pooled.f32"), mean_of(mac));
  EXPECT_LE(max_difference(read_f32(out / "retained-pooled.f32"), read_f32(expected / "pooled.f32")),
            kEmbeddingTolerance);
  EXPECT_LE(max_difference(read_f32(out / "mac-features-pooled.f32"), read_f32(expected / "mac-features-pooled.f32")),
            kEmbeddingTolerance);

  const std::vector<Value> lines = output_lines(r.out);
  // Fifteen window events (3 sessions × 5 windows), then the receipt as the last line.
  ASSERT_EQ(lines.size(), 16u);
  size_t line = 0;
  for (const char* session : {"retained", "fresh", "exact Mac features"})
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(json::to_compact(lines[line++]),
                std::string("{\"event\":\"window\",\"session\":\"") + session + "\",\"index\":" + std::to_string(i) + "}");
  const std::string text = read_file_bytes(out / "receipt.json");
  auto receipt = json::parse(text);
  ASSERT_TRUE(receipt.has_value());
  // The file must be byte-identical to the pretty form of its parsed value, so its formatting is
  // pinned too.
  EXPECT_EQ(text, json::to_pretty(*receipt));
  EXPECT_EQ(lines.back(), *receipt);
  Value fixed = *receipt;
  const double wall = std::stod(receipt->find("wall_seconds")->text());
  EXPECT_GT(wall, 0.0);
  // wall_seconds differs between runs; it is zeroed so that the rest of the receipt can be
  // compared as one fixed string.
  fixed.set("wall_seconds", Value::number_text("0"));
  EXPECT_EQ(json::to_compact(fixed),
            "{\"schema\":\"tamberlin.analysis-windows-control/1\",\"window_count\":5,\"input\":\"exact SHA-verified "
            "Mac converted windows; no decode/resample\",\"features_shape\":[1,992,128],\"embedding_shape\":[768],"
            "\"pool\":\"ordered F32 sum raw vectors then divide by Float(5); no normalization\",\"sessions\":"
            "\"retained5+repeat0, fresh per window, then retained encoder on exact Mac features\","
            "\"wall_seconds\":0}");
}

// A copy of a reference folder with one file's bytes replaced and, when `fix_digest`, its
// "artifacts" entry made to match again.
fs::path changed_copy(const fs::path& from, const fs::path& to, const std::string& name, const std::string& bytes,
                      bool fix_digest, const std::string& window_count = "") {
  // Copies the top level of the folder. An empty name leaves every file as it is; fix_digest makes
  // the edited file pass the artifacts check, so a later check is what refuses it.
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) fs::copy_file(entry.path(), to / entry.path().filename());
  auto meta = json::parse(read_file_bytes(to / "meta.json"));
  EXPECT_TRUE(meta.has_value());
  if (!name.empty()) {
    write_file_bytes(to / name, bytes);
    if (fix_digest)
      for (Value& a : meta->find("artifacts")->items())
        if (a.find("filename")->text() == name) {
          a.set("bytes", Value::unsigned_integer(bytes.size()));
          a.set("sha256", Value::string(sha256_hex(bytes)));
        }
  }
  if (!window_count.empty()) {
    // "none" erases meta's first member; any other text is parsed as JSON and set as window_count,
    // so "5.0" gives a fractional number and "\"5\"" a string.
    if (window_count == "none")
      meta->members().erase(meta->members().begin());
    else
      meta->set("window_count", *json::parse(window_count));
  }
  // meta.json is rewritten in every case, even when nothing changed.
  write_file_bytes(to / "meta.json", json::to_pretty(*meta));
  return to;
}

// Each broken reference folder or reused output folder must fail with its exact message, print
// only the expected window events, and leave the output folders as the assertions at the end
// describe.
TEST_F(WindowsControl, RefusalsOfTheReferenceFoldersKeepWhatTheRunWrote) {
  const fs::path windows = control_fixture("windows/mac-windows"), features = control_fixture("windows/mac-features");
  const fs::path scratch = test_temp_dir("scratch"), out = test_temp_dir("out");
  const std::string window2 = read_file_bytes(windows / "converted-window-2.f32");
  std::string changed = window2;
  // Flips the lowest bit of byte 1001 while keeping the length, so only the digest can catch it.
  changed[1001] ^= 0x01;
  std::string with_nan = window2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Writes a NaN at float index 777, byte offset 4 × 777 = 3108.
  std::memcpy(with_nan.data() + 4 * 777, &nan, 4);
  std::string features3 = read_file_bytes(features / "preprocessor-features-3.f32");
  // Writes a NaN at float index 4242 of features window 3, byte offset 16968.
  std::memcpy(features3.data() + 4 * 4242, &nan, 4);
  fs::create_directories(out / "used");
  // A folder with one empty file still counts as used and is refused.
  write_file_bytes(out / "used" / "old.f32", "");

  struct Case {
    std::string name;
    fs::path windows, features, out;
    std::string err;
    size_t events;  // window lines printed before the failure
  } cases[] = {
      {"used folder", windows, features, out / "used", "Use a new empty output directory", 0},
      {"count as 5.0", changed_copy(windows, scratch / "w1", "", "", false, "5.0"), features, out / "a",
       "Expected five frozen Mac windows", 0},
      {"count as text", changed_copy(windows, scratch / "w2", "", "", false, "\"5\""), features, out / "b",
       "Expected five frozen Mac windows", 0},
      {"no count", changed_copy(windows, scratch / "w3", "", "", false, "none"), features, out / "c",
       "Expected five frozen Mac windows", 0},
      {"changed byte", changed_copy(windows, scratch / "w4", "converted-window-2.f32", changed, false), features,
       out / "d", "Reference tensor SHA/size mismatch", 0},
      {"one byte short", changed_copy(windows, scratch / "w5", "converted-window-2.f32", window2.substr(1), true),
       features, out / "e", "Reference tensor bytes", 0},
      {"NaN", changed_copy(windows, scratch / "w6", "converted-window-2.f32", with_nan, true), features, out / "f",
       "Nonfinite reference tensor", 0},
      {"NaN feature", windows, changed_copy(features, scratch / "f1", "preprocessor-features-3.f32", features3, true),
       out / "g" / "nested", "Nonfinite reference tensor", 14},
      {"no meta", windows, scratch / "empty", out / "h", "No such file or directory (os error 2)", 0},
  };
  // Created before the loop, since the "no meta" case points its features at this empty folder.
  fs::create_directories(scratch / "empty");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.windows, c.features, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    // The NaN-feature case prints 14 events, which is all 10 of the first two sessions plus
    // indices 0 to 3 of the third. So the event for window 3 is printed before its features are
    // refused.
    EXPECT_EQ(output_lines(r.out).size(), c.events);
  }
  // Each case's folder exists afterwards, including those refused during reference checks.
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "used"}));
  EXPECT_EQ(folder_names(out / "used"), std::vector<std::string>{"old.f32"});
  for (const char* early : {"a", "b", "c", "d", "e", "f", "h"})
    EXPECT_EQ(folder_names(out / early), std::vector<std::string>{}) << early;
  // The run that failed at window 3 of its last pass keeps the files of the first two passes
  // and of windows 0 to 2 of the last, and has no receipt.
  std::vector<std::string> kept;
  // 2 passes × 5 windows × 2 kinds = 20 files, then 4 named files and 3 embeddings of the last
  // pass: 27 in all.
  for (const char* pass : {"retained", "fresh"})
    for (int i = 0; i < 5; ++i)
      for (const char* kind : {"features", "embedding"})
        kept.push_back(std::string(pass) + "-" + kind + "-" + std::to_string(i) + ".f32");
  for (const char* name : {"repeated-window-0-features.f32", "repeated-window-0-embedding.f32",
                           "retained-pooled.f32", "fresh-pooled.f32"})
    kept.push_back(name);
  for (int i = 0; i < 3; ++i) kept.push_back("mac-features-embedding-" + std::to_string(i) + ".f32");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(folder_names(out / "g" / "nested"), kept);
  // A complete embedding of 768 floats, i.e. 3072 bytes.
  EXPECT_EQ(read_file_bytes(out / "g" / "nested" / "retained-embedding-4.f32").size(), 768u * 4);
  // A second run into that folder is refused before anything is read, and changes nothing.
  ProcessResult again = run(windows, features, out / "g" / "nested");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Use a new empty output directory\n");
  EXPECT_EQ(folder_names(out / "g" / "nested"), kept);
}

TEST_F(WindowsControl, AChangedMusicCoCaFileIsRefusedByItsPin) {
  fs::path library;
  // Takes the .tflite file in the fixture's matching folder; if there are several, the last one
  // iterated wins.
  for (const auto& entry : fs::directory_iterator(fixture.matching))
    if (entry.path().extension() == ".tflite") library = entry.path();
  ASSERT_FALSE(library.empty());
  std::string bytes = read_file_bytes(library);
  // Flips one bit of the middle byte, keeping the size, so only the SHA-256 pin can notice.
  bytes[bytes.size() / 2] ^= 0x20;
  write_file_bytes(library, bytes);
  const fs::path out = test_temp_dir("out") / "w";
  ProcessResult r = run(control_fixture("windows/mac-windows"), control_fixture("windows/mac-features"), out);
  EXPECT_EQ(r.status, 1);
  // rfind(prefix, 0) == 0 checks that stderr starts with the prefix; the rest of the message
  // varies.
  EXPECT_EQ(r.err.rfind("Asset SHA-256 mismatch: ", 0), 0u) << r.err;
  EXPECT_EQ(folder_names(out), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamberlin::testing
