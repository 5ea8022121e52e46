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

const std::string kContent = "verified model bytes\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  Result<void> verify(const fs::path& path, uint64_t size = kContent.size(),
                      const std::string& sha = sha256_hex(kContent)) {
    return verify_asset(verifier_, path, size, sha, cancel_);
  }
  std::string canonical(const fs::path& p) const { return fs::canonical(p).string(); }

  ScratchDir dir_;
  fs::path file_ = dir_ / "model.onnx";
  AssetVerifier verifier_ = new_asset_verifier();
  CancelFlag cancel_;
};

TEST_F(AssetVerifierTest, SecondVerificationIsAnsweredFromTheCache) {
  ASSERT_TRUE(verify(file_));
  EXPECT_EQ(verifier_.hashed_bytes(), kContent.size());
  EXPECT_EQ(verifier_.cache_hits(), 0u);
  ASSERT_TRUE(verify(file_));
  EXPECT_EQ(verifier_.hashed_bytes(), kContent.size());
  EXPECT_EQ(verifier_.cache_hits(), 1u);

  // Other spellings of the same file share its entry: the key is the canonical path.
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_.path(), dir_ / "linked");
  for (fs::path other : {dir_ / "sub" / ".." / "model.onnx", dir_ / "linked" / "model.onnx"}) {
    ASSERT_TRUE(verify(other)) << other;
  }
  EXPECT_EQ(verifier_.cache_hits(), 3u);
  EXPECT_EQ(verifier_.held_files(), 1u);

  // The held descriptor serves the verified bytes to libraries that open by name.
  auto held = verifier_.held_file_path(file_);
  ASSERT_TRUE(held);
  EXPECT_EQ(read_all(*held), kContent);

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
    AssetVerifier verifier;
    Result<void> result = verify_asset(verifier, row.path, row.size, row.sha, cancel_);
    if (row.expected.empty()) {
      EXPECT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(verifier.held_files(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), row.expected);
      EXPECT_EQ(verifier.held_files(), 0u);
      EXPECT_EQ(verifier.hashed_bytes(), 0u);
    }
  }
}

TEST_F(AssetVerifierTest, FileChangedAfterVerificationIsHashedAgain) {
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
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
      {"replaced by rename, same bytes",
       [&](const fs::path& p) {
         write_file(p.string() + ".new", kContent);
         fs::rename(p.string() + ".new", p);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(file_, kContent);
    let_file_times_settle();
    AssetVerifier verifier;
    ASSERT_TRUE(verify_asset(verifier, file_, kContent.size(), sha256_hex(kContent), cancel_));
    row.change(file_);
    Result<void> again = verify_asset(verifier, file_, kContent.size(), sha256_hex(kContent), cancel_);
    EXPECT_EQ(verifier.cache_hits(), 0u);
    if (row.still_valid) {
      EXPECT_TRUE(again);
      EXPECT_EQ(verifier.hashed_bytes(), 2 * kContent.size());
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().to_string(), "Asset SHA-256 mismatch: " + canonical(file_));
      EXPECT_EQ(verifier.held_files(), 0u);
    }
  }
}

TEST_F(AssetVerifierTest, FileRewrittenWithinTheSameClockTickIsNotServedFromTheCache) {
  write_file(file_, kContent);  // fresh: no settling
  ASSERT_TRUE(verify(file_));
  write_file(file_, std::string(kContent.size(), 'y'));
  Result<void> again = verify(file_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Asset SHA-256 mismatch: " + canonical(file_));
  EXPECT_EQ(verifier_.cache_hits(), 0u);
}

TEST_F(AssetVerifierTest, AnotherDigestTextDropsTheEntry) {
  ASSERT_TRUE(verify(file_));
  Result<void> wrong = verify(file_, kContent.size(), sha256_hex("something else"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(verifier_.held_files(), 0u);
  ASSERT_TRUE(verify(file_));
  EXPECT_EQ(verifier_.hashed_bytes(), 2 * kContent.size());
  EXPECT_EQ(verifier_.cache_hits(), 0u);
}

TEST_F(AssetVerifierTest, HeldFilesKeepOurWritersOutAndTheirsKeepUsOut) {
  auto writer = [&] { return FileDescriptor(::open(file_.c_str(), O_WRONLY | O_CLOEXEC)); };
  ASSERT_TRUE(verify(file_));
  {
    FileDescriptor w = writer();
    ASSERT_TRUE(w.valid());
    Result<void> locked = lock_exclusive(w.get());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), os_error_text(EAGAIN));
  }
  release_verified_assets(verifier_);
  FileDescriptor w = writer();
  ASSERT_TRUE(lock_exclusive(w.get()));
  Result<void> refused = verify(file_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            (std::vector<std::string>{"Cannot lock asset against modification", os_error_text(EAGAIN)}));
  EXPECT_EQ(verifier_.held_files(), 0u);
}

TEST_F(AssetVerifierTest, CancelledVerificationLeavesNothing) {
  request_cancel(cancel_);
  Result<void> result = verify(file_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Model preparation cancelled");
  EXPECT_EQ(verifier_.held_files(), 0u);
  EXPECT_EQ(verifier_.hashed_bytes(), 0u);
}

TEST(AssetVerifierPins, BundledRuntimeLibraryMatchesTheLinuxPin) {
  auto ort = platform_file(builtin_catalogue(), "runtime/onnxruntime.dll", 0, "");
  ASSERT_TRUE(ort && ort->pinned);
  AssetVerifier verifier;
  Result<void> result = verify_asset(verifier, TAMBERLIN_ORT_LIBRARY, ort->bytes, ort->sha256, CancelFlag());
  EXPECT_TRUE(result) << result.error().to_string();
}

}  // namespace
}  // namespace tamberlin
