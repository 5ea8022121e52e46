/*
 * Tests the asset verifier. verify_asset checks a file's size and exact SHA-256 text, keeps the
 * file held, and answers a later check of the same canonical path from its cache while counting
 * hashed bytes, cache hits and held files. The tests change files after verification in several
 * ways and check that the cache is then bypassed, and that failed checks hold and count nothing.
 * They also check that a list check equals checks made one after another, and that a held file is
 * confirmed only while its name still leads to it. release_verified_assets drops the held files.
 */
#include "engine/catalogue/asset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/catalogue/digest.h"
#include "engine/catalogue/model.h"
#include "platform/held_file.h"
#include "support/catalogue_fixture.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::let_file_times_settle;
using testing::ScratchDir;
using testing::write_file;

// Every fixture test verifies this content, pinned by its size and digest.
const std::string kContent = "verified model bytes\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only used to build a digest whose sole difference is letter case.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class AssetVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(file_, kContent);
    let_file_times_settle();
  }
  // The defaults pin the fixture file's content.
  Result<void> verify(const fs::path& path, uint64_t size = kContent.size(),
                      const std::string& sha = sha256_hex(kContent)) {
    return verify_asset(verifier_, path, size, sha, cancel_);
  }
  // Expected error texts name the canonical path, so they are built from it.
  std::string canonical(const fs::path& p) const { return fs::canonical(p).string(); }

  ScratchDir dir_;
  fs::path file_ = dir_ / "model.onnx";
  AssetVerifier verifier_ = new_asset_verifier();
  CancelFlag cancel_;
};

TEST_F(AssetVerifierTest, SecondVerificationIsAnsweredFromTheCache) {
  ASSERT_TRUE(verify(file_));
  // The first check hashes every byte and scores no hit.
  EXPECT_EQ(verifier_.hashed_bytes(), kContent.size());
  EXPECT_EQ(verifier_.cache_hits(), 0u);
  ASSERT_TRUE(verify(file_));
  // hashed_bytes stays the same because the second check came from the cache.
  EXPECT_EQ(verifier_.hashed_bytes(), kContent.size());
  EXPECT_EQ(verifier_.cache_hits(), 1u);

  // Other spellings of the same file share its entry: the key is the canonical path.
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_.path(), dir_ / "linked");
  for (fs::path other : {dir_ / "sub" / ".." / "model.onnx", dir_ / "linked" / "model.onnx"}) {
    ASSERT_TRUE(verify(other)) << other;
  }
  EXPECT_EQ(verifier_.cache_hits(), 3u);
  // All spellings share one held file.
  EXPECT_EQ(verifier_.held_files(), 1u);

  // The held descriptor serves the verified bytes to libraries that open by name.
  auto held = verifier_.held_file_path(file_);
  ASSERT_TRUE(held);
  EXPECT_EQ(read_all(*held), kContent);

  // After release the cache is empty, so the next check hashes again and scores no hit.
  release_verified_assets(verifier_);
  EXPECT_EQ(verifier_.held_files(), 0u);
  EXPECT_FALSE(verifier_.held_file_path(file_));
  ASSERT_TRUE(verify(file_));
  EXPECT_EQ(verifier_.hashed_bytes(), 2 * kContent.size());
  EXPECT_EQ(verifier_.cache_hits(), 3u);
}

TEST_F(AssetVerifierTest, BadFilesAreRefusedWithTheirTexts) {
  write_file(dir_ / "empty", "");
  fs::create_symlink(file_, dir_ / "link");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string sha = sha256_hex(kContent);
  const size_t size = kContent.size();
  const std::string canon = canonical(file_);
  // The digest is compared as text, so the uppercase one fails. A symlink to a file that would
  // pass is still refused, although a linked folder above the file was accepted in the cache test.
  // Folders, fifos and devices fail on size even when 0 is pinned, while a real empty file with
  // the digest of no bytes passes and is held.
  struct Row {
    const char* name;
    fs::path path;
    uint64_t size;
    std::string sha;
    std::string expected;  // empty: accepted
  } rows[] = {
      {"missing", dir_ / "absent", size, sha, "No such file or directory"},
      {"wrong size", file_, size + 1, sha, "Asset size mismatch: " + canon},
      {"wrong digest", file_, size, sha256_hex("other"), "Asset SHA-256 mismatch: " + canon},
      {"uppercase digest", file_, size, upper(sha), "Asset SHA-256 mismatch: " + canon},
      {"link to the right file", dir_ / "link", size, sha, "Linked asset rejected"},
      {"folder", dir_ / "folder", 0, sha, "Asset size mismatch: " + canonical(dir_ / "folder")},
      {"fifo", dir_ / "fifo", 0, sha256_hex(""), "Asset size mismatch: " + canonical(dir_ / "fifo")},
      {"device", "/dev/null", 0, sha256_hex(""), "Asset size mismatch: /dev/null"},
      {"empty file", dir_ / "empty", 0, sha256_hex(""), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh verifier for each row, so the counts start at zero.
    AssetVerifier verifier;
    Result<void> result = verify_asset(verifier, row.path, row.size, row.sha, cancel_);
    if (row.expected.empty()) {
      EXPECT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(verifier.held_files(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), row.expected);
      EXPECT_EQ(verifier.held_files(), 0u);
      // A failed check adds nothing to hashed_bytes, even a digest mismatch.
      EXPECT_EQ(verifier.hashed_bytes(), 0u);
    }
  }
}

TEST_F(AssetVerifierTest, FileChangedAfterVerificationIsHashedAgain) {
  // Same size as the content, so only the digest can tell the difference.
  const std::string same_size(kContent.size(), 'x');
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool still_valid;  // the new content equals the pinned one
  } rows[] = {
      {"rewritten in place", [&](const fs::path& p) { write_file(p, same_size); }, false},
      {"rewritten, times put back",
       [&](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         write_file(p, same_size);
         // Puts back the access and modification times, so those two cannot reveal the rewrite.
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
      {"replaced by rename, same bytes",
       [&](const fs::path& p) {
         // The same bytes arrive in a new file that takes over the name.
         write_file(p.string() + ".new", kContent);
         fs::rename(p.string() + ".new", p);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rewrites the pinned content first, since the previous row left the file changed.
    write_file(file_, kContent);
    let_file_times_settle();
    AssetVerifier verifier;
    ASSERT_TRUE(verify_asset(verifier, file_, kContent.size(), sha256_hex(kContent), cancel_));
    row.change(file_);
    Result<void> again = verify_asset(verifier, file_, kContent.size(), sha256_hex(kContent), cancel_);
    // No row is served from the cache, even with the old times restored.
    EXPECT_EQ(verifier.cache_hits(), 0u);
    if (row.still_valid) {
      EXPECT_TRUE(again);
      // A replaced file is hashed again and passes.
      EXPECT_EQ(verifier.hashed_bytes(), 2 * kContent.size());
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().to_string(), "Asset SHA-256 mismatch: " + canonical(file_));
      // A failed recheck also drops the held file.
      EXPECT_EQ(verifier.held_files(), 0u);
    }
  }
}

TEST_F(AssetVerifierTest, FileRewrittenWithinTheSameClockTickIsNotServedFromTheCache) {
  write_file(file_, kContent);  // fresh: no settling
  ASSERT_TRUE(verify(file_));
  // Same size, written right after the check, within the same tick.
  write_file(file_, std::string(kContent.size(), 'y'));
  Result<void> again = verify(file_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Asset SHA-256 mismatch: " + canonical(file_));
  EXPECT_EQ(verifier_.cache_hits(), 0u);
}

TEST_F(AssetVerifierTest, AnotherDigestTextDropsTheEntry) {
  ASSERT_TRUE(verify(file_));
  // Another digest text for the held file fails.
  Result<void> wrong = verify(file_, kContent.size(), sha256_hex("something else"));
  ASSERT_FALSE(wrong);
  // The failure drops the entry, so the good check after it hashes afresh.
  EXPECT_EQ(verifier_.held_files(), 0u);
  ASSERT_TRUE(verify(file_));
  EXPECT_EQ(verifier_.hashed_bytes(), 2 * kContent.size());
  EXPECT_EQ(verifier_.cache_hits(), 0u);
}

TEST_F(AssetVerifierTest, HeldFilesKeepOurWritersOutAndTheirsKeepUsOut) {
  // Opens the file for writing, outside the verifier.
  auto writer = [&] { return FileDescriptor(::open(file_.c_str(), O_WRONLY | O_CLOEXEC)); };
  ASSERT_TRUE(verify(file_));
  {
    FileDescriptor w = writer();
    ASSERT_TRUE(w.valid());
    // While the verifier holds the file, a writer cannot take an exclusive lock on it.
    Result<void> locked = lock_exclusive(w.get());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), os_error_text(EAGAIN));
  }
  // Once the file is released, the writer's lock succeeds and then keeps verification out.
  release_verified_assets(verifier_);
  FileDescriptor w = writer();
  ASSERT_TRUE(lock_exclusive(w.get()));
  Result<void> refused = verify(file_);
  ASSERT_FALSE(refused);
  // The chain holds the context text and then the system reason.
  EXPECT_EQ(refused.error().chain(),
            (std::vector<std::string>{"Cannot lock asset against modification", os_error_text(EAGAIN)}));
  EXPECT_EQ(verifier_.held_files(), 0u);
}

TEST_F(AssetVerifierTest, CancelledVerificationLeavesNothing) {
  // Cancelled before the check begins.
  request_cancel(cancel_);
  Result<void> result = verify(file_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Model preparation cancelled");
  EXPECT_EQ(verifier_.held_files(), 0u);
  EXPECT_EQ(verifier_.hashed_bytes(), 0u);
}

// Lists of files verified at once give what one verification after another gives: the
// same first failure, held files and counters, whatever the later files would have done.
TEST_F(AssetVerifierTest, ListVerificationMatchesOneFileAfterAnother) {
  const std::string names[] = {"a.bin", "b.bin", "c.bin", "d.bin"};
  // Distinct sizes and letters give every file its own digest: 1000 bytes of a, 1100 of b, and so
  // on.
  auto content = [](size_t i) { return std::string(1000 + 100 * i, char('a' + i)); };
  auto good = [&](size_t i) { return AssetPin{dir_ / names[i], content(i).size(), sha256_hex(content(i))}; };
  for (size_t i = 0; i < 4; ++i) write_file(dir_ / names[i], content(i));
  // The link leads to c.bin, whose own pin passes.
  fs::create_symlink(dir_ / names[2], dir_ / "link.bin");
  let_file_times_settle();
  auto bad_digest = [&](size_t i) { return AssetPin{dir_ / names[i], content(i).size(), sha256_hex("other")}; };
  auto bad_size = [&](size_t i) { return AssetPin{dir_ / names[i], content(i).size() + 1, sha256_hex(content(i))}; };
  // absent.bin is never written.
  const AssetPin missing{dir_ / "absent.bin", 5, sha256_hex("absent")};
  const AssetPin link{dir_ / "link.bin", content(2).size(), sha256_hex(content(2))};
  struct Row {
    const char* name;
    std::vector<AssetPin> earlier;  // verified before, one by one
    std::vector<AssetPin> list;
    bool cancelled = false;
  } rows[] = {
      {"all good", {}, {good(0), good(1), good(2), good(3)}},
      {"digest, then size", {}, {good(0), bad_digest(1), good(2), bad_size(3)}},
      {"hash failure before a link", {}, {good(0), bad_digest(1), link, good(3)}},
      {"missing file before a hash failure", {}, {good(0), missing, bad_digest(2)}},
      {"cached, failing, then a held file under another digest",
       {good(0), good(3)},
       {good(0), bad_digest(1), bad_digest(3)}},
      {"held under another digest, then good", {good(2)}, {bad_digest(2), good(1)}},
      {"the same file twice", {}, {good(1), good(0), good(1)}},
      {"cancelled", {good(0)}, {good(0), good(1)}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CancelFlag cancel;
    AssetVerifier one_by_one, at_once;
    // Both verifiers are brought to the same state before the list.
    for (AssetVerifier* v : {&one_by_one, &at_once})
      for (const AssetPin& pin : row.earlier) ASSERT_TRUE(verify_asset(*v, pin.path, pin.size, pin.sha256, cancel));
    // Set after the earlier checks, so only the list is cancelled.
    if (row.cancelled) request_cancel(cancel);
    Result<void> expected;
    for (const AssetPin& pin : row.list) {
      expected = verify_asset(one_by_one, pin.path, pin.size, pin.sha256, cancel);
      if (!expected) break;
    }
    Result<void> actual = verify_assets(at_once, row.list, cancel);
    EXPECT_EQ(actual ? "ok" : actual.error().to_string(), expected ? "ok" : expected.error().to_string());
    EXPECT_EQ(at_once.hashed_bytes(), one_by_one.hashed_bytes());
    EXPECT_EQ(at_once.cache_hits(), one_by_one.cache_hits());
    EXPECT_EQ(at_once.held_files(), one_by_one.held_files());
    // Held status must match name by name, not just in count.
    for (const std::string& name : names)
      EXPECT_EQ(at_once.held_file_path(dir_ / name).has_value(), one_by_one.held_file_path(dir_ / name).has_value())
          << name;
  }
}

// After a library opened a verified file by its name, the name must still lead to the held,
// unchanged file.
TEST_F(AssetVerifierTest, HeldFileConfirmedOnlyWhileItsNameLeadsToIt) {
  // The data file is named after the model with .data appended, and confirm_held_model checks it
  // along with the model.
  const fs::path model = dir_ / "dit.onnx", data = dir_ / "dit.onnx.data";
  const std::string model_bytes = "model graph", data_bytes(4096, 'w');
  struct Row {
    const char* name;
    std::function<void()> change;
    bool model_changed;  // the model file itself no longer passes
  } rows[] = {
      {"unchanged", [] {}, false},
      {"model swapped by rename, same bytes",
       [&] {
         // A new file with the same bytes, so the name no longer leads to the held file.
         write_file(dir_ / "swap", model_bytes);
         fs::rename(dir_ / "swap", model);
       },
       true},
      {"data swapped by rename, same bytes",
       [&] {
         write_file(dir_ / "swap", data_bytes);
         fs::rename(dir_ / "swap", data);
       },
       false},
      {"data rewritten in place", [&] { write_file(data, std::string(4096, 'x')); }, false},
      {"data removed", [&] { fs::remove(data); }, false},
      {"model replaced by a link to itself",
       [&] {
         fs::rename(model, dir_ / "moved.onnx");
         // The name now reaches the held file only through a link, and confirmation refuses that.
         fs::create_symlink(dir_ / "moved.onnx", model);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(model, model_bytes);
    write_file(data, data_bytes);
    AssetVerifier verifier;
    ASSERT_TRUE(verify_asset(verifier, model, model_bytes.size(), sha256_hex(model_bytes), cancel_));
    ASSERT_TRUE(verify_asset(verifier, data, data_bytes.size(), sha256_hex(data_bytes), cancel_));
    // Confirmed before any change, so each failure below comes from the row's change.
    ASSERT_TRUE(confirm_held_model(verifier, model));
    row.change();
    // Only the unchanged row may pass the model-and-data check.
    const bool unchanged = std::string(row.name) == "unchanged";
    // confirm_held_asset checks only the model file; confirm_held_model also checks its data file.
    Result<void> model_only = confirm_held_asset(verifier, model);
    Result<void> with_data = confirm_held_model(verifier, model);
    EXPECT_EQ(model_only ? "ok" : model_only.error().to_string(),
              row.model_changed ? "Asset changed during verification" : "ok");
    EXPECT_EQ(with_data ? "ok" : with_data.error().to_string(), unchanged ? "ok" : "Asset changed during verification");
    // Cleans up so the next row writes fresh regular files rather than writing through a link.
    fs::remove(dir_ / "moved.onnx");
    fs::remove(model);
  }
  // A model verified without a data file needs none; one the verifier does not hold fails,
  // also once it was released.
  AssetVerifier verifier;
  write_file(model, model_bytes);
  write_file(data, data_bytes);
  ASSERT_TRUE(verify_asset(verifier, model, model_bytes.size(), sha256_hex(model_bytes), cancel_));
  EXPECT_TRUE(confirm_held_model(verifier, model));
  // The data file was never verified, so it is not held and confirmation fails.
  Result<void> not_held = confirm_held_asset(verifier, data);
  ASSERT_FALSE(not_held);
  EXPECT_EQ(not_held.error().to_string(), "Asset changed during verification");
  release_verified_assets(verifier);
  EXPECT_FALSE(confirm_held_model(verifier, model));
}

TEST(AssetVerifierPins, BundledRuntimeLibraryMatchesTheLinuxPin) {
  // The catalogue entry looked up as runtime/onnxruntime.dll must be pinned, and its pinned size
  // and digest must match the library at TAMBERLIN_ORT_LIBRARY.
  auto ort = platform_file(builtin_catalogue(), "runtime/onnxruntime.dll", 0, "");
  ASSERT_TRUE(ort && ort->pinned);
  AssetVerifier verifier;
  Result<void> result = verify_asset(verifier, TAMBERLIN_ORT_LIBRARY, ort->bytes, ort->sha256, CancelFlag());
  EXPECT_TRUE(result) << result.error().to_string();
}

}  // namespace
}  // namespace tamberlin
