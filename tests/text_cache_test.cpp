/*
 * Tests the on-disk cache of T5 conditioning values. read_t5_cache gives an error, a miss (an
 * empty inner value) or the stored hidden and mask values. write_t5_cache stores one entry per key
 * as a hex-named .bin file of exactly kT5CacheEntryBytes, with a 72-byte header of magic and
 * version, the 32-byte key and a SHA-256 of the payload. Writers take an exclusive .cache.lock in
 * the cache folder and are refused at once when it is held; a write also evicts the oldest entries
 * beyond capacity and removes matching staging files. The free functions for entry names, value
 * validation, key derivation, folder choice and the receipt JSON are checked on their own.
 */
#include "engine/render/text_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "engine/render/t5_conditioning.h"
#include "platform/file_lock.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

struct Values {
  std::vector<float> hidden;
  std::vector<float> mask;
};

Values sample_values(float seed) {
  // Hidden values come from sin, so they are finite and differ by seed; the mask marks the first
  // 10 tokens, since an all-zero mask fails validation.
  Values v{std::vector<float>(kT5HiddenValues), std::vector<float>(kT5MaskValues, 0.0f)};
  for (size_t i = 0; i < v.hidden.size(); ++i) v.hidden[i] = std::sin(seed + static_cast<float>(i) * 0.001f);
  for (size_t i = 0; i < 10; ++i) v.mask[i] = 1.0f;
  return v;
}

// Only the prompt varies, so different prompts give different keys.
CacheKey key_of(const std::string& prompt) { return t5_cache_key(prompt, "t5", "tok", "id", "rt"); }

class TextCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder under the build tree, emptied first so entries from an earlier
    // run cannot turn a miss into a hit.
    root_ = fs::path(TAMBERLIN_BINARY_DIR) / "text_cache_test" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    cache_ = TextCache{root_ / "data" / "TextConditioning", kTextCacheCapacity};
  }
  // Entries are named by the key's hex text plus .bin.
  fs::path entry(const CacheKey& k) const { return cache_.folder / (cache_key_text(k) + ".bin"); }
  fs::path root_;
  TextCache cache_;
  // Never set, so no call in these tests is cancelled.
  CancelFlag cancel_;
};

TEST_F(TextCacheTest, MissThenStoredThenHitWithTheSameValues) {
  CacheKey key = key_of("warm pads");
  // The cache folder does not exist yet; that is a miss, not an error.
  auto miss = read_t5_cache(cache_, key, cancel_);
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss);
  Values v = sample_values(1.0f);
  ASSERT_TRUE(write_t5_cache(cache_, key, v.hidden, v.mask, cancel_));
  EXPECT_EQ(fs::file_size(entry(key)), kT5CacheEntryBytes);
  auto hit = read_t5_cache(cache_, key, cancel_);
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->hidden, v.hidden);
  EXPECT_EQ((*hit)->mask, v.mask);
  // Header as laid out on disk.
  std::ifstream in(entry(key), std::ios::binary);
  // Eight bytes of magic ending in the version byte, the 32 key bytes, then the 32-byte payload
  // digest that the damage cases below rewrite at offset 40.
  std::string head(72, '\0');
  in.read(head.data(), 72);
  EXPECT_EQ(head.substr(0, 8), std::string("TBT5F32\x01", 8));
  EXPECT_EQ(head.substr(8, 32), std::string(key.begin(), key.end()));
  EXPECT_FALSE(*read_t5_cache(cache_, key_of("other"), cancel_));
}

TEST_F(TextCacheTest, DamagedEntriesAreMissesAndAreRewritten) {
  CacheKey key = key_of("x");
  Values v = sample_values(2.0f);
  // Each damage turns a valid entry into a miss: a wrong length, version byte 2, one flipped key
  // bit, a flipped payload byte with the old digest, and a NaN written with a recomputed digest,
  // which only value validation can catch.
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
  } damages[] = {
      {"short", [](std::string& b) { b.pop_back(); }},
      {"long", [](std::string& b) { b.push_back('\0'); }},
      {"version 2", [](std::string& b) { b[7] = 2; }},
      {"other key", [](std::string& b) { b[8] ^= 1; }},
      {"payload digest", [](std::string& b) { b[1000] ^= 1; }},
      {"nan with its digest", [](std::string& b) {
         // The digest covers every byte from offset 72 to the end of the entry.
         float nan = std::numeric_limits<float>::quiet_NaN();
         std::memcpy(b.data() + 72, &nan, 4);
         SHA256(reinterpret_cast<const unsigned char*>(b.data() + 72), b.size() - 72,
                reinterpret_cast<unsigned char*>(b.data() + 40));
       }},
  };
  for (const Damage& d : damages) {
    // Starting from an empty folder each round keeps the previous rewrite from affecting this
    // case.
    fs::remove_all(cache_.folder);
    ASSERT_TRUE(write_t5_cache(cache_, key, v.hidden, v.mask, cancel_));
    std::string bytes(kT5CacheEntryBytes, '\0');
    {
      std::ifstream in(entry(key), std::ios::binary);
      in.read(bytes.data(), bytes.size());
    }
    d.apply(bytes);
    {
      std::ofstream out(entry(key), std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), bytes.size());
    }
    auto read = read_t5_cache(cache_, key, cancel_);
    ASSERT_TRUE(read) << d.name;
    EXPECT_FALSE(*read) << d.name;
    // A damaged entry does not block the next write of the same key.
    ASSERT_TRUE(write_t5_cache(cache_, key, v.hidden, v.mask, cancel_)) << d.name;
    auto again = read_t5_cache(cache_, key, cancel_);
    ASSERT_TRUE(again && *again) << d.name;
    EXPECT_EQ((*again)->hidden, v.hidden) << d.name;
  }
}

TEST_F(TextCacheTest, SecondWriterFailsAtOnceWhileTheLockIsHeld) {
  Values v = sample_values(3.0f);
  ASSERT_TRUE(write_t5_cache(cache_, key_of("a"), v.hidden, v.mask, cancel_));
  // Holding the lock here makes the cache look busy to the next writer.
  auto held = FileLock::lock_exclusive(cache_.folder / ".cache.lock");
  ASSERT_TRUE(held);
  auto second = write_t5_cache(cache_, key_of("b"), v.hidden, v.mask, cancel_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Another T5 cache writer is active");
  // A refused write leaves no entry behind.
  EXPECT_FALSE(fs::exists(entry(key_of("b"))));
  held = FileLock::lock_exclusive(root_ / "elsewhere.lock");  // releases the cache lock
  ASSERT_TRUE(held);
  // Two threads writing different keys: each either stores or is refused, never a torn entry.
  std::vector<Result<void>> results(2);
  std::thread t1([&] { results[0] = write_t5_cache(cache_, key_of("c"), v.hidden, v.mask, cancel_); });
  std::thread t2([&] { results[1] = write_t5_cache(cache_, key_of("d"), v.hidden, v.mask, cancel_); });
  t1.join();
  t2.join();
  int stored = 0;
  // A refused writer must leave its key a miss, and a stored one must read back as a hit.
  for (int i = 0; i < 2; ++i) {
    auto read = read_t5_cache(cache_, key_of(i ? "d" : "c"), cancel_);
    ASSERT_TRUE(read);
    if (results[i]) {
      ++stored;
      EXPECT_TRUE(*read);
    } else {
      EXPECT_EQ(results[i].error().message(), "Another T5 cache writer is active");
      EXPECT_FALSE(*read);
    }
  }
  // Only one success is required, since whether the two writes overlap depends on thread timing.
  EXPECT_GE(stored, 1);
}

// Writes with no file descriptor left, reports the outcome on standard error and exits.
[[noreturn]] void write_without_descriptors(const TextCache& cache, const Values& v, const CancelFlag& cancel) {
  // dup returns the lowest free descriptor; closing it again leaves next as that number, so every
  // descriptor below it is in use.
  const int next = ::dup(0);
  ::close(next);
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  // Only the soft limit is lowered, so it can be raised again: the exit of the process (and
  // the checks of a sanitizer build, which open pipes) needs descriptors of its own.
  const rlimit limit{static_cast<rlim_t>(next), before.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // With the soft limit at next, no new descriptor can be opened, so opening the lock file fails.
  auto r = write_t5_cache(cache, key_of("a"), v.hidden, v.mask, cancel);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // The death test sees only the child's standard error, so the outcome is printed there and
  // matched by prefix.
  std::fprintf(stderr, "%s\n", r ? "stored" : r.error().to_string().c_str());
  // Exit code 0 shows the child ran to the end rather than crashing.
  std::exit(0);
}

TEST_F(TextCacheTest, LockFileThatCannotBeOpenedIsASystemError) {
  Values v = sample_values(3.0f);
  fs::create_directories(cache_.folder);
  // The fast style forks the test process directly, so the child keeps the cache object and folder
  // set up here.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(write_without_descriptors(cache_, v, cancel_), ::testing::ExitedWithCode(0),
              ::testing::StartsWith("Cannot open lock file"));
}

TEST_F(TextCacheTest, LinksAreRefused) {
  Values v = sample_values(4.0f);
  fs::create_directories(root_ / "real");
  fs::create_directories(cache_.folder.parent_path());
  // The cache folder itself becomes a symlink to a real directory.
  fs::create_directory_symlink(root_ / "real", cache_.folder);
  auto read = read_t5_cache(cache_, key_of("a"), cancel_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "T5 cache path is not regular");
  auto write = write_t5_cache(cache_, key_of("a"), v.hidden, v.mask, cancel_);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "T5 cache path is not regular");
  // Neither call may write through the link.
  EXPECT_TRUE(fs::is_empty(root_ / "real"));
  // An entry that is a link is refused too.
  fs::remove(cache_.folder);
  ASSERT_TRUE(write_t5_cache(cache_, key_of("b"), v.hidden, v.mask, cancel_));
  // The entry for a is a link to b's valid file; it is refused rather than read.
  fs::create_symlink(entry(key_of("b")), entry(key_of("a")));
  auto linked = read_t5_cache(cache_, key_of("a"), cancel_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "T5 cache path is not regular");
}

TEST_F(TextCacheTest, EvictsOldestFirstAndDeletesStagingFiles) {
  cache_.capacity = 3 * kT5CacheEntryBytes;
  Values v = sample_values(5.0f);
  std::vector<CacheKey> keys{key_of("k0"), key_of("k1"), key_of("k2"), key_of("k3")};
  // All three entries are dated an hour back, so the entry written for k3 is the newest.
  auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_t5_cache(cache_, keys[i], v.hidden, v.mask, cancel_));
    // k1 is the oldest, then k0, then k2.
    int age[] = {2, 1, 3};
    fs::last_write_time(entry(keys[i]), t0 + std::chrono::minutes(age[i]));
  }
  std::string hex = cache_key_text(keys[3]);
  // Only the first name matches the staging pattern of hex key and two numbers; the others are not
  // cache names and must survive.
  for (std::string name : {hex + ".12.3.partial", hex + ".7.partial", std::string("abc.bin"), "A" + hex.substr(1) + ".bin"})
    std::ofstream(cache_.folder / name) << "x";
  // Four entries exceed a capacity of three, so the oldest, k1, is evicted.
  ASSERT_TRUE(write_t5_cache(cache_, keys[3], v.hidden, v.mask, cancel_));
  EXPECT_FALSE(fs::exists(entry(keys[1])));
  for (int i : {0, 2, 3}) EXPECT_TRUE(fs::exists(entry(keys[i]))) << i;
  EXPECT_FALSE(fs::exists(cache_.folder / (hex + ".12.3.partial")));
  EXPECT_TRUE(fs::exists(cache_.folder / (hex + ".7.partial")));
  EXPECT_TRUE(fs::exists(cache_.folder / "abc.bin"));
  EXPECT_TRUE(fs::exists(cache_.folder / ".cache.lock"));
  // A capacity below one entry refuses the write.
  cache_.capacity = kT5CacheEntryBytes - 1;
  EXPECT_EQ(write_t5_cache(cache_, key_of("z"), v.hidden, v.mask, cancel_).error().message(),
            "T5 cache capacity too small");
}

TEST(TextCacheRules, NamesValidationKeyAndFolder) {
  std::string hex(64, 'a');
  struct {
    std::string name;
    bool ok;
  } names[] = {{hex + ".bin", true},           {hex + ".12.3.partial", true}, {hex + ".7.partial", false},
               {"abc.bin", false},             {"A" + hex.substr(1) + ".bin", false},
               {hex + ".bin.x", false},        {hex + "..3.partial", false},  {".cache.lock", false}};
  // Valid names are 64 lowercase hex digits followed by .bin, or by two dot-separated numbers and
  // .partial; upper case, a missing number and extra suffixes fail.
  for (const auto& n : names) EXPECT_EQ(is_cache_entry_name(n.name), n.ok) << n.name;

  Values v = sample_values(0.0f);
  EXPECT_TRUE(validate_t5_conditioning(v.hidden, v.mask));
  // Of these 256-value masks, all zeros, a NaN and a 2 are rejected, while -0.0 with a single 1
  // passes, so -0.0 counts as zero.
  std::vector<float> zeros(256, 0.0f), negzero(256, -0.0f), nan_mask = v.mask, two = v.mask;
  negzero[0] = 1.0f;
  nan_mask[200] = std::nanf("");
  two[0] = 2.0f;
  EXPECT_TRUE(validate_t5_conditioning(v.hidden, negzero));
  for (auto* m : {&zeros, &nan_mask, &two})
    EXPECT_EQ(validate_t5_conditioning(v.hidden, *m).error().message(), "T5 cache values invalid");
  // Any non-finite hidden value also fails.
  auto inf = v.hidden;
  inf[5] = INFINITY;
  EXPECT_EQ(validate_t5_conditioning(inf, v.mask).error().message(), "T5 cache values invalid");
  // Dropping the last hidden value is a shape error, reported apart from the value rules.
  EXPECT_EQ(validate_t5_conditioning(std::span(v.hidden).first(196607), v.mask).error().message(),
            "T5 cache shape mismatch");

  // The key hashes each field with its length, so moving a byte between fields changes it.
  EXPECT_NE(t5_cache_key("ab", "c", "d", "e", "f"), t5_cache_key("a", "bc", "d", "e", "f"));
  std::string descriptor =
      R"({"files":[{"path":"models/t5.onnx","sha256":"t5"},{"path":"models/tokenizer.json","sha256":"tok"}]})";
  // The key takes the sha256 values of models/t5.onnx and models/tokenizer.json from the
  // descriptor and joins the id and profile with "|".
  auto key = conditioning_cache_key("p", descriptor, "winhybrid_x", "prof", "rt");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, t5_cache_key("p", "t5", "tok", "winhybrid_x|prof", "rt"));
  EXPECT_EQ(cache_key_text(*key).size(), 64u);
  // A files member that is not an array breaks the contract; a descriptor without the tokenizer
  // file lacks identity.
  EXPECT_EQ(conditioning_cache_key("p", R"({"files":{}})", "i", "p", "r").error().message(),
            "Conditioning model contract");
  EXPECT_EQ(conditioning_cache_key("p", R"({"files":[{"path":"models/t5.onnx","sha256":"t5"}]})", "i", "p", "r")
                .error()
                .message(),
            "Conditioning model identity");

  // TAMBERLIN_DATA_ROOT is used as given when set, and only when it is unset is
  // LOCALAPPDATA/Tamberlin used. An empty or relative value is an error, not a fall-through, and
  // with neither variable set the folder is unavailable.
  struct {
    const char* data_root;
    const char* local;
    std::string result;
  } envs[] = {{"/data/x", "/local", "/data/x/TextConditioning"},
              {nullptr, "/local", "/local/Tamberlin/TextConditioning"},
              {"", "/local", "Application data directory must be absolute"},
              {"rel", nullptr, "Application data directory must be absolute"},
              {nullptr, nullptr, "Application data directory unavailable"}};
  for (const auto& e : envs) {
    e.data_root ? setenv("TAMBERLIN_DATA_ROOT", e.data_root, 1) : unsetenv("TAMBERLIN_DATA_ROOT");
    e.local ? setenv("LOCALAPPDATA", e.local, 1) : unsetenv("LOCALAPPDATA");
    auto dir = text_conditioning_dir();
    EXPECT_EQ(dir ? dir->folder.string() : dir.error().message(), e.result);
  }
  // Cleared so later tests do not inherit the last case's environment.
  unsetenv("TAMBERLIN_DATA_ROOT");
  unsetenv("LOCALAPPDATA");

  // The JSON keeps the member order enabled, hit, status, key.
  T5CacheReceipt receipt{true, false, "stored", hex};
  EXPECT_EQ(json::to_compact(write_t5_cache_receipt(receipt)),
            R"({"enabled":true,"hit":false,"status":"stored","key":")" + hex + R"("})");
}

}  // namespace
}  // namespace tamberlin
