// Recorded reference fixtures: the checked tensor reader.
#include "engine/render/mac_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "engine/catalogue/digest.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Reinterprets the floats' storage as raw bytes in this machine's order, four per value; three
// floats give a 12-byte string.
std::string f32_bytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file; an existing file of that name is replaced, and a failed write goes unreported.
void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A fixture folder with one tensor file per entry and the receipt listing them.
struct FixtureBuilder {
  fs::path folder = testing::test_temp_dir("fixture");
  // Entries keep the order they were added in, and a repeated name is kept as a second entry,
  // which the "first entry wins" case relies on.
  json::Value artifacts = json::Value::array();

  // Writes the file and records its size and sha256 from the very same bytes, so an entry just
  // added matches its file until a case spoils one side.
  json::Value& add(const std::string& name, const std::vector<float>& values) {
    const std::string bytes = f32_bytes(values);
    put(folder / name, bytes);
    json::Value entry = json::Value::object();
    entry.push_member("filename", json::Value::string(name));
    entry.push_member("bytes", json::Value::unsigned_integer(bytes.size()));
    entry.push_member("sha256", json::Value::string(sha256_hex(bytes)));
    return artifacts.push(std::move(entry));
  }
  // The receipt's only member is the artifacts list; cases that need another shape edit the value
  // this returns.
  json::Value receipt() const {
    json::Value r = json::Value::object();
    r.push_member("artifacts", artifacts);
    return r;
  }
};

// A 12-byte file recorded as 12 bytes passes every check when 3 floats are asked for, and the
// values come back in file order.
TEST(MacArtifact, ReadsCheckedValues) {
  FixtureBuilder f;
  f.add("t.f32", {1.5f, -2.0f, 0.25f});
  auto values = read_mac_artifact(f.folder, f.receipt(), "t.f32", 3);
  ASSERT_TRUE(values) << values.error().to_string();
  EXPECT_EQ(*values, (std::vector<float>{1.5f, -2.0f, 0.25f}));
}

// Every case starts from a valid entry for two floats (8 bytes), spoils one thing, and expects one
// exact message, so the table also fixes which check fails first when several would.
TEST(MacArtifact, RefusalsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(FixtureBuilder&, json::Value& receipt)> change;
    uint64_t count;
    std::string error;
  };
  const Case cases[] = {
      {"no artifacts", [](FixtureBuilder&, json::Value& r) { r = json::Value::object(); }, 2, "Mac artifacts"},
      {"artifacts not an array",
       [](FixtureBuilder&, json::Value& r) { r.set("artifacts", json::Value::object()); }, 2, "Mac artifacts"},
      {"no such entry", [](FixtureBuilder&, json::Value& r) { r.set("artifacts", json::Value::array()); }, 2,
       "Missing Mac control artifact"},
      // The recorded size matches the file but not the count; the digest is wrong too and
      // is never looked at.
      {"count differs",
       [](FixtureBuilder&, json::Value& r) { r.find("artifacts")->items()[0].set("sha256", json::Value::string("x")); },
       3, "Mac tensor byte count: t.f32"},
      {"bytes not an integer",
       [](FixtureBuilder&, json::Value& r) {
         // "8.0" has the right numeric value for 2 floats × 4 bytes, yet it is refused, so the
         // recorded size must be written as an integer.
         r.find("artifacts")->items()[0].set("bytes", json::Value::number_text("8.0"));
       },
       2, "Mac tensor byte count: t.f32"},
      {"file longer than recorded",
       [](FixtureBuilder& f, json::Value&) { put(f.folder / "t.f32", f32_bytes({1, 2, 3})); }, 2,
       "Mac tensor byte count: t.f32"},
      {"file missing", [](FixtureBuilder& f, json::Value&) { fs::remove(f.folder / "t.f32"); }, 2,
       "No such file or directory (os error 2)"},
      {"digest not a text",
       [](FixtureBuilder&, json::Value& r) { r.find("artifacts")->items()[0].set("sha256", json::Value::integer(1)); },
       2, "Mac artifact SHA"},
      {"uppercase digest",
       [](FixtureBuilder&, json::Value& r) {
         json::Value& e = r.find("artifacts")->items()[0];
         std::string upper = e.find("sha256")->text();
         // The cast to unsigned char keeps std::toupper defined for every char value; a digest
         // that differs only in case is refused, so the comparison is case sensitive.
         for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
         e.set("sha256", json::Value::string(upper));
       },
       2, "Mac tensor SHA mismatch: t.f32"},
      {"content changed", [](FixtureBuilder& f, json::Value&) { put(f.folder / "t.f32", f32_bytes({1, 3})); }, 2,
       "Mac tensor SHA mismatch: t.f32"},
      // The first entry of a name wins, even when a later one would pass.
      {"first entry wins",
       [](FixtureBuilder& f, json::Value& r) {
         // The good entry is copied before the first entry is spoiled, and the copy is appended
         // after it; the reader never reaches that copy.
         json::Value good = r.find("artifacts")->items()[0];
         r.find("artifacts")->items()[0].set("sha256", json::Value::string(std::string(64, '0')));
         r.find("artifacts")->push(good);
         (void)f;
       },
       2, "Mac tensor SHA mismatch: t.f32"},
      {"a NaN with a right digest",
       [nan](FixtureBuilder& f, json::Value& r) {
         // Clearing the list and adding again writes a NaN file whose size and digest are both
         // right, so only the finiteness check is left to refuse it.
         f.artifacts = json::Value::array();
         f.add("t.f32", {1.0f, nan});
         r = f.receipt();
       },
       2, "Nonfinite Mac tensor t.f32"},
  };
  // Each case builds its own folder and receipt, so no spoiled state leaks into the next one.
  for (const Case& c : cases) {
    FixtureBuilder f;
    f.add("t.f32", {1.0f, 2.0f});
    json::Value receipt = f.receipt();
    c.change(f, receipt);
    // The count is 2 in every case except "count differs", which asks for 3 floats (12 bytes)
    // against a recorded 8.
    auto values = read_mac_artifact(f.folder, receipt, "t.f32", c.count);
    // ASSERT stops the whole test at the first case that unexpectedly succeeds, and the case's
    // label names it.
    ASSERT_FALSE(values) << c.what;
    EXPECT_EQ(values.error().to_string(), c.error) << c.what;
  }
}

TEST(MacArtifact, StepNoisesStopAtTheFirstMissingStep) {
  FixtureBuilder f;
  // Step 3 is left out, so the reader must stop at the gap and fail even though steps 4 to 6 are
  // present.
  for (int step : {0, 1, 2, 4, 5, 6}) f.add("step-noise-" + std::to_string(step) + ".f32", {float(step)});
  auto missing = read_mac_step_noises(f.folder, f.receipt(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Missing Mac control artifact");
  f.add("step-noise-3.f32", {3.0f});
  auto noises = read_mac_step_noises(f.folder, f.receipt(), 1);
  ASSERT_TRUE(noises) << noises.error().to_string();
  // Once step 3 is added, all seven files 0 to 6 are read in step order, each holding one float
  // equal to its step.
  ASSERT_EQ(noises->size(), 7u);
  for (size_t step = 0; step < 7; ++step) EXPECT_EQ((*noises)[step], std::vector<float>{float(step)});
}

}  // namespace
}  // namespace tamberlin
