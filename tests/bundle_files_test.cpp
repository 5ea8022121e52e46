/*
 * Tests verify_bundle_manifest, which walks a descriptor's "files" list and checks each file's
 * size and SHA-256. Runtime entries are swapped for their platform counterpart under the bundle
 * folder, and models paths are read under the models folder. Files that pass are held in an
 * AssetVerifier, so a later walk over unchanged files hashes nothing and counts cache hits
 * instead. The tests also cover rejected entries and which failure is reported first.
 */
#include "engine/catalogue/bundle_files.h"

#include <gtest/gtest.h>

#include "engine/catalogue/digest.h"
#include "support/catalogue_fixture.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::descriptor_entry;
using testing::descriptor_with;
using testing::ScratchDir;
using testing::write_file;

// A bundle with the Linux runtime library and one model, pinned by a small catalogue
// that keeps the built-in runtime table's shape.
struct Bundle {
  // The entry flags and the counterpart rows decide which listed files are checked, and where on
  // disk each one is read.
  Bundle() {
    catalogue.descriptors[0] = descriptor_with(descriptor_entry("runtime/onnxruntime.dll", "windows dll", false) +
                                               descriptor_entry("runtime/DirectML.dll", "directml", false) +
                                               descriptor_entry("models/t5.onnx", "t5 model", true));
    // The Windows DLL entry maps to the Linux library: 9 bytes, the length of "linux lib", with
    // that text's digest. DirectML maps to an empty path, so it is skipped.
    catalogue.platform_files = {{"runtime/onnxruntime.dll", "runtime/libonnxruntime.so", 9, sha256_hex("linux lib")},
                                {"runtime/DirectML.dll", "", std::nullopt, ""}};
    write_file(dir / "bundle/runtime/libonnxruntime.so", "linux lib");
    write_file(dir / "models/t5.onnx", "t5 model");
    // A decoy where a models path would land if it were resolved under the bundle.
    write_file(dir / "bundle/models/t5.onnx", "t5 decoy");
    testing::let_file_times_settle();
  }
  // The default kind's check compares against descriptors[0] (see the first test), while the
  // Medium tests replace descriptors[1].
  Result<json::Value> verify(ModelKind kind = ModelKind::SmallMusic) {
    return verify_bundle_manifest(catalogue, dir / "bundle", dir / "models", kind, verifier);
  }
  Catalogue catalogue;
  ScratchDir dir;
  AssetVerifier verifier;
};

TEST(VerifyBundleManifest, VerifiesPlatformRuntimeAndModelsAndCachesThem) {
  Bundle b;
  auto first = b.verify();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, *json::parse(b.catalogue.descriptors[0]));
  // Held files are the Linux library and the model; hashed bytes are 9 for "linux lib" plus 8 for
  // "t5 model".
  EXPECT_EQ(b.verifier.held_files(), 2u);  // DirectML has no counterpart: never verified
  EXPECT_EQ(b.verifier.hashed_bytes(), 9u + 8u);
  // The second walk hashes nothing new: 17 bytes still, and both files come from the cache.
  ASSERT_TRUE(b.verify());
  EXPECT_EQ(b.verifier.hashed_bytes(), 17u);
  EXPECT_EQ(b.verifier.cache_hits(), 2u);

  // The new text has the same 8-byte length, so only the hash can catch the change; the error
  // names the canonical path.
  write_file(b.dir / "models/t5.onnx", "t5 MODEL");
  auto changed = b.verify();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "Asset SHA-256 mismatch: " + fs::canonical(b.dir / "models/t5.onnx").string());
}

// In every row the bad entry is the only one, so no file is held. The "00" row reads and hashes
// the file, then refuses it.
TEST(VerifyBundleManifest, MalformedOrUnsafeEntriesStopTheWalk) {
  struct Row {
    const char* files;
    const char* expected;
  } rows[] = {
      {R"({"schema":"x"})", "Bundle files"},
      {R"({"files":[{"path":5}]})", "Asset path"},
      {R"({"files":[{"path":"models/../t5.onnx","bytes":8,"sha256":"x"}]})", "Unsafe bundle asset path"},
      {R"({"files":[{"path":"models\\t5.onnx","bytes":8,"sha256":"x"}]})", "Unsafe bundle asset path"},
      {R"({"files":[{"path":"/etc/passwd","bytes":8,"sha256":"x"}]})", "Unsafe bundle asset path"},
      {R"({"files":[{"path":"models/t5.onnx","bytes":"8","sha256":"x"}]})", "Asset size"},
      {R"({"files":[{"path":"models/t5.onnx","bytes":-8,"sha256":"x"}]})", "Asset size"},
      {R"({"files":[{"path":"models/t5.onnx","bytes":8,"sha256":5}]})", "Asset SHA"},
      {R"({"files":[{"path":"models/t5.onnx","bytes":8,"sha256":"00"}]})", "Asset SHA-256 mismatch: "},
  };
  // Each row builds a fresh Bundle, so no verifier cache carries over between rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.files);
    Bundle b;
    b.catalogue.descriptors[1] = row.files;
    auto result = b.verify(ModelKind::Medium);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with(row.expected)) << result.error().to_string();
    EXPECT_EQ(b.verifier.held_files(), 0u);
  }
}

// The walk reports the first failure in the list's order, whether it is a file's or an
// entry's, and keeps the files verified before it held.
TEST(VerifyBundleManifest, FirstFailureInListOrder) {
  const std::string good = descriptor_entry("models/t5.onnx", "t5 model", false);
  // The same path with 16 bytes of expected content against 8 on disk: the size check fails first.
  const std::string wrong = descriptor_entry("models/t5.onnx", "another t5 model", false);
  const std::string malformed = R"({"path":5},)";
  const std::string runtime = descriptor_entry("runtime/onnxruntime.dll", "windows dll", false);
  struct Row {
    const char* name;
    std::string entries;
    std::string expected;
    // The runtime entry passes first and counts 1; a good model entry before the failure adds a
    // second.
    size_t held;
  } rows[] = {
      {"file before a malformed entry", runtime + good + malformed, "Asset path", 2},
      {"failing file before a malformed entry", runtime + wrong + malformed, "Asset size mismatch: ", 1},
      {"malformed entry before a failing file", runtime + malformed + wrong, "Asset path", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bundle b;
    std::string entries = row.entries;
    // Every entry text ends in a comma, and erase(pos) cuts from the last one to the end, so the
    // array closes as valid JSON.
    entries.erase(entries.find_last_of(','));  // the last entry's comma
    b.catalogue.descriptors[1] = "{\"files\":[" + entries + "]}";
    auto result = b.verify(ModelKind::Medium);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with(row.expected)) << result.error().to_string();
    EXPECT_EQ(b.verifier.held_files(), row.held);
  }
}

}  // namespace
}  // namespace tamberlin
