// What a control run creates (new files only, nothing taken back), and the reference readers,
// pooling and trace writer of the windows control.
#include "engine/controls/control_outputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/catalogue/digest.h"
#include "engine/controls/windows_control.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Sorted, so comparisons do not depend on the order the directory lists its entries.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A view over the string's own bytes with no copy; the string must outlive the call that uses the
// span.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// create_output_folders makes missing parents and accepts a folder that exists.
// create_output_folder makes one level and refuses an existing one, and the write_new_* calls
// refuse any existing file.
TEST(ControlOutputs, FilesAreCreatedNewAndNothingIsTakenBack) {
  const fs::path root = testing::test_temp_dir();
  testing::write_file_bytes(root / "earlier.txt", "kept");
  ASSERT_TRUE(create_output_folders(root / "a" / "b" / "c"));
  ASSERT_TRUE(create_output_folders(root / "a"));  // exists: accepted
  ASSERT_TRUE(create_output_folder(root / "a" / "b" / "c" / "d"));
  ASSERT_TRUE(write_new_file(root / "a" / "b" / "c" / "d" / "x.bin", bytes_of("xyz")));
  ASSERT_TRUE(write_new_json(root / "a" / "doc.json", Value::object()));
  // The file holds 8 bytes, 4 per float with no header, as the check below shows.
  ASSERT_TRUE(write_new_f32(root / "a" / "v.f32", std::vector<float>{1.5f, -2.0f}));
  // An existing file is refused and left as it was; so is an existing folder.
  auto again = write_new_file(root / "earlier.txt", bytes_of("replaced"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(create_output_folder(root / "a").error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(testing::read_file_bytes(root / "earlier.txt"), "kept");
  EXPECT_EQ(testing::read_file_bytes(root / "a" / "b" / "c" / "d" / "x.bin"), "xyz");
  EXPECT_EQ(testing::read_file_bytes(root / "a" / "doc.json"), "{}");
  EXPECT_EQ(testing::read_file_bytes(root / "a" / "v.f32"), std::string("\0\0\xC0\x3F\0\0\0\xC0", 8));
  // Only what was asked for is there: no temporary or partial files are left beside them.
  EXPECT_EQ(names_in(root / "a"), (std::vector<std::string>{"b", "doc.json", "v.f32"}));
}

// Finiteness is checked before the file is created, so a refused array leaves nothing behind. The
// error names the artifact, and an existing file keeps its bytes.
TEST(ControlOutputs, F32ArtifactsAreCheckedThenWrittenNew) {
  const fs::path folder = testing::test_temp_dir("out");
  ASSERT_TRUE(write_f32_artifact(folder, "a.f32", std::vector<float>{1.0f, -0.5f}));
  const std::string written = testing::read_file_bytes(folder / "a.f32");
  EXPECT_EQ(written, std::string("\0\0\x80\x3F\0\0\0\xBF", 8));

  auto again = write_f32_artifact(folder, "a.f32", std::vector<float>{7.0f});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(testing::read_file_bytes(folder / "a.f32"), written);

  auto infinite = write_f32_artifact(folder, "b.f32", std::vector<float>{1.0f, INFINITY});
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().to_string(), "Nonfinite control output b.f32");
  EXPECT_FALSE(fs::exists(folder / "b.f32"));
}

// folder_is_empty returns a bool or the system error. open_empty_output_folder creates a folder
// with its parents or takes an existing empty one. A non-empty folder fails with the caller's
// message and is left as it was.
TEST(ControlOutputs, FoldersMustBeEmptyAndListable) {
  const fs::path root = testing::test_temp_dir();
  fs::create_directories(root / "empty");
  fs::create_directories(root / "dir" / "sub");
  testing::write_file_bytes(root / "file", "x");
  EXPECT_EQ(folder_is_empty(root / "empty"), true);
  EXPECT_EQ(folder_is_empty(root / "dir"), false);
  EXPECT_EQ(folder_is_empty(root / "missing").error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(folder_is_empty(root / "file").error().to_string(), "Not a directory (os error 20)");
  EXPECT_EQ(create_output_folders(root / "file" / "below").error().to_string(), "Not a directory (os error 20)");
  // A folder made with its parents must then be empty; an empty one that was there is taken.
  EXPECT_TRUE(open_empty_output_folder(root / "new" / "out", "Refused"));
  EXPECT_TRUE(open_empty_output_folder(root / "empty", "Refused"));
  EXPECT_EQ(open_empty_output_folder(root / "dir", "Refused").error().to_string(), "Refused");
  EXPECT_EQ(names_in(root / "dir"), std::vector<std::string>{"sub"});
}

// A reference folder with "meta.json" listing its files.
struct ReferenceFolder {
  fs::path folder = testing::test_temp_dir("reference");
  Value meta = Value::object();
  ReferenceFolder() { meta.push_member("artifacts", Value::array()); }

  Value& add(const std::string& name, const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    testing::write_file_bytes(folder / name, bytes);
    Value entry = Value::object();
    entry.push_member("filename", Value::string(name));
    entry.push_member("bytes", Value::unsigned_integer(bytes.size()));
    entry.push_member("sha256", Value::string(sha256_hex(bytes)));
    return meta.find("artifacts")->push(std::move(entry));
  }
};

// load_reference_artifacts finds the named entry in the "artifacts" array and checks the byte
// count against the count asked for, here 3 floats. It then checks the recorded size and SHA-256
// and finally the values. "short.f32" fails on bytes before any hash, and "nan.f32" passes the
// hash and fails on values.
TEST(ReferenceArtifacts, SizeThenRecordThenValues) {
  ReferenceFolder ref;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ref.add("good.f32", {1, 2, 3});
  ref.add("twice.f32", {4, 5, 6});
  {
    // A copy of twice.f32's entry with a wrong digest, listed second; the load still succeeds, so
    // the first matching entry is the one used.
    Value second = ref.meta.find("artifacts")->items().back();  // never looked at
    second.set("sha256", Value::string("0"));
    ref.meta.find("artifacts")->push(std::move(second));
  }
  ref.add("short.f32", {1, 2});
  {
    Value& upper = ref.add("upper.f32", {1, 2, 3});
    std::string digest = upper.find("sha256")->text();
    // An uppercased digest counts as a mismatch, so the recorded text is compared exactly.
    for (char& c : digest) c = char(std::toupper(static_cast<unsigned char>(c)));
    upper.set("sha256", Value::string(digest));
  }
  {
    Value& no_bytes = ref.add("nobytes.f32", {1, 2, 3});
    // Index 1 is "bytes", given the order add pushes members in.
    no_bytes.members().erase(no_bytes.members().begin() + 1);
  }
  ref.add("nan.f32", {1, nan, 3});
  Value no_array = Value::object();
  // "artifacts" as an object rather than an array is refused before any name lookup.
  no_array.push_member("artifacts", Value::object());

  struct Case {
    std::string name;
    const Value* meta;
    std::string err;  // empty: read
  } cases[] = {
      {"good.f32", &ref.meta, ""},
      {"twice.f32", &ref.meta, ""},
      {"good.f32", &no_array, "Reference artifacts"},
      {"absent.f32", &ref.meta, "Reference artifact"},
      {"short.f32", &ref.meta, "Reference tensor bytes"},
      {"upper.f32", &ref.meta, "Reference tensor SHA/size mismatch"},
      {"nobytes.f32", &ref.meta, "Reference tensor SHA/size mismatch"},
      {"nan.f32", &ref.meta, "Nonfinite reference tensor"},
  };
  for (const Case& c : cases) {
    auto values = load_reference_artifacts(ref.folder, *c.meta, c.name, 3);
    if (c.err.empty()) {
      ASSERT_TRUE(values) << c.name << ": " << values.error().to_string();
      EXPECT_EQ(values->size(), 3u);
    } else {
      ASSERT_FALSE(values) << c.name;
      EXPECT_EQ(values.error().to_string(), c.err) << c.name;
    }
  }
  // The duplicate name yields the first entry's values.
  EXPECT_EQ(*load_reference_artifacts(ref.folder, ref.meta, "twice.f32", 3), (std::vector<float>{4, 5, 6}));
  // A listed file that is not there fails with the system's error.
  fs::remove(ref.folder / "good.f32");
  EXPECT_EQ(load_reference_artifacts(ref.folder, ref.meta, "good.f32", 3).error().to_string(),
            "No such file or directory (os error 2)");
}

// The pooled vector is the per-element sum taken in input order in float, divided by the count.
// Exact equality holds only if that order and precision are kept.
TEST(PooledEmbeddings, MeanInSinglePrecisionOrRefused) {
  std::vector<float> a(768), b(768);
  for (size_t i = 0; i < 768; ++i) {
    a[i] = float(i) * 0.1f;
    b[i] = 1.0f / float(i + 3);
  }
  auto pooled = check_pooled_embeddings({a, b, a});
  ASSERT_TRUE(pooled);
  for (size_t i = 0; i < 768; ++i) {
    float sum = 0.0f;
    sum += a[i];
    sum += b[i];
    sum += a[i];
    ASSERT_EQ((*pooled)[i], sum / 3.0f) << i;
  }
  // 767 values or a NaN makes one embedding invalid. Five times 3e38 has passed the float maximum
  // by the second addition, so each input is finite and only the pooled result is refused.
  std::vector<float> short_one(767, 0.0f), with_nan = a, huge(768, 3e38f);
  with_nan[5] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::vector<float>> embeddings;
    std::string err;
  } cases[] = {
      {{}, "No model windows"},
      {{a, short_one, a, a, a}, "Invalid embedding"},
      {{a, with_nan}, "Invalid embedding"},
      {{huge, huge, huge, huge, huge}, "Invalid pooled embedding"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_pooled_embeddings(c.embeddings).error().to_string(), c.err);
}

// An empty trace still makes a zero-length file. A non-finite value is refused before any file
// exists, and an existing file keeps its bytes.
TEST(TraceWriter, RefusesNonFiniteValuesAndExistingFiles) {
  const fs::path folder = testing::test_temp_dir();
  EXPECT_TRUE(write_f32_trace(folder / "empty.f32", {}));
  EXPECT_EQ(fs::file_size(folder / "empty.f32"), 0u);
  const std::vector<float> bad = {1.0f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(write_f32_trace(folder / "bad.f32", bad).error().to_string(), "Nonfinite trace");
  EXPECT_FALSE(fs::exists(folder / "bad.f32"));
  testing::write_file_bytes(folder / "old.f32", "old");
  EXPECT_EQ(write_f32_trace(folder / "old.f32", std::vector<float>{1.0f}).error().to_string(),
            "File exists (os error 17)");
  EXPECT_EQ(testing::read_file_bytes(folder / "old.f32"), "old");
}

}  // namespace
}  // namespace tamberlin
