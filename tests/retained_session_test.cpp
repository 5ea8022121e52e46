/*
 * Tests a store that keeps built sessions between requests. Each entry is keyed by identity,
 * canonical model path, an optional device and an optional L. load_retained_session takes a
 * matching entry out of the store and marks it reused, or builds a new session. It evicts a kept
 * entry for the same file name under a different key. keep_retained_session puts the entry back or
 * releases it. Profile evidence taken from a reused session is marked as retained rather than as
 * from this request.
 */
#include "engine/inference/retained_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/ort_test_bundle.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using namespace tamberlin::testing;

// Folders a and b each hold the same attention model as decoder.onnx, so the two paths differ but
// share a file name; t5.onnx exists only in a.
class RetainedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_test_runtime();
    folder_ = fresh_test_folder("retained");
    for (const char* dir : {"a", "b"}) {
      fs::create_directories(fs::path(folder_) / dir);
      fs::copy_file(runtime_fixture("attention.onnx"), fs::path(folder_) / dir / "decoder.onnx");
    }
    fs::copy_file(runtime_fixture("scale.onnx"), fs::path(folder_) / "a" / "t5.onnx");
    prefix_ = folder_ + "/profile";
  }
  std::string model(const char* dir, const char* name = "decoder.onnx") { return folder_ + "/" + dir + "/" + name; }

  // Defaults to L = 8 and a fixed identity, so a test varies only what it passes.
  Result<RetainedSessionLoad> load(const std::string& path, std::optional<int64_t> l = 8,
                                   const std::string& identity = "winhybrid_0123456789abcdef") {
    return load_retained_session(store_, false, identity, path, std::nullopt, l, prefix_);
  }
  // Runs the session once and takes its evidence, as a render stage does.
  ProfileEvidence run_and_check(RetainedSession& entry) {
    std::vector<NamedTensor> inputs;
    for (const char* name : {"q", "k", "v"})
      inputs.push_back(std::move(*named_input_tensor(name, {1, 8, 4, 64}, std::vector<float>(8 * 4 * 64, 0.25f))));
    EXPECT_TRUE(run_session(entry.session, inputs, {"out"}));
    auto evidence = session_profile_evidence(entry, false);
    EXPECT_TRUE(evidence) << evidence.error().to_string();
    return evidence ? *evidence : ProfileEvidence{};
  }

  std::string folder_, prefix_;
  RetainedSessionStore store_;
};

TEST_F(RetainedSessionTest, KeptSessionIsReusedWithItsFirstEvidence) {
  auto first = load(model("a"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->reused);
  ProfileEvidence evidence = run_and_check(first->entry);
  EXPECT_EQ(evidence.evidence_scope, kEvidenceThisRequest);
  EXPECT_EQ(evidence.cpu_kernel_ops.at("diff_attn_swa"), 1u);
  // Kept so the reuse below can be checked as the very same session object, not an equal one.
  OrtSession* raw = first->entry.session.get();
  keep_retained_session(store_, first->key, std::move(first->entry), true);

  // The same file written another way canonicalizes to the same key.
  auto second = load(folder_ + "/b/../a/./decoder.onnx");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(second->entry.session.get(), raw);
  // A reused load takes its entry out of the store rather than sharing it, so the store is empty
  // until the session is kept again.
  EXPECT_TRUE(store_.empty());
  ProfileEvidence stored = run_and_check(second->entry);
  EXPECT_EQ(stored.evidence_scope, kEvidenceRetained);
  // Apart from the scope marker, the evidence handed back with the reused session equals what its
  // first run produced.
  stored.evidence_scope = evidence.evidence_scope;
  EXPECT_EQ(stored, evidence);

  // keep false releases it: the next load builds anew and reads its own profile.
  keep_retained_session(store_, second->key, std::move(second->entry), false);
  auto third = load(model("a"));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->reused);
  EXPECT_EQ(run_and_check(third->entry).evidence_scope, kEvidenceThisRequest);
}

TEST_F(RetainedSessionTest, AnotherSettingOfTheSameFileNameEvictsTheKeptOne) {
  // Each load here must be new; the lambda then keeps it in the store.
  auto keep = [&](Result<RetainedSessionLoad> loaded) {
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_FALSE(loaded->reused);
    keep_retained_session(store_, loaded->key, std::move(loaded->entry), true);
  };
  keep(load(model("a", "t5.onnx"), std::nullopt));
  keep(load(model("a")));
  // One T5 entry with no L and one decoder entry with L = 8.
  ASSERT_EQ(store_.size(), 2u);
  // Another L, another folder, another pipeline: each evicts the kept decoder, not the T5.
  const std::tuple<std::string, std::optional<int64_t>, std::string> changes[] = {
      {model("a"), 9, "winhybrid_0123456789abcdef"},
      {model("b"), 9, "winhybrid_0123456789abcdef"},
      {model("b"), 9, "winhybrid_fedcba9876543210"},
      {model("b"), std::nullopt, "winhybrid_fedcba9876543210"},
  };
  std::string previous;
  // Each change alters one part of the key, so each load builds anew with a new key. Before it is
  // kept, the store holds only the T5 entry, because the previously kept decoder was evicted.
  for (const auto& [path, l, identity] : changes) {
    auto loaded = load(path, l, identity);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->reused) << path;
    EXPECT_NE(loaded->key, previous);
    previous = loaded->key;
    ASSERT_EQ(store_.size(), 1u);
    // Keys start with identity and path separated by '|', so this finds the T5 entry.
    EXPECT_NE(store_.begin()->first.find("t5.onnx|"), std::string::npos);
    keep_retained_session(store_, loaded->key, std::move(loaded->entry), true);
  }
  // Resolving the path fails before any eviction, so both kept entries remain.
  auto missing = load(folder_ + "/a/absent.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(store_.size(), 2u);  // nothing evicted before the path resolved
  // A path that ends in a separator has no file name and is refused.
  auto no_name = load(folder_ + "/a/");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().to_string(), "Model file");
  clear_retained_sessions(store_);
  EXPECT_TRUE(store_.empty());
}

TEST(RetainedSessionKey, KeepsAbsentAndPresentValuesApart) {
  std::set<std::string> keys;
  // Every pairing of absent, 0 and 1 for device and L gives a distinct key, so an absent value
  // never encodes like 0 or 1.
  for (auto device : {std::optional<int32_t>(), std::optional<int32_t>(0), std::optional<int32_t>(1)})
    for (auto l : {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(1)})
      keys.insert(retained_session_key("id", "/m/dit.onnx", device, l));
  EXPECT_EQ(keys.size(), 9u);
  // Every key begins with the identity and the model path, each followed by '|'.
  for (const auto& key : keys) EXPECT_EQ(key.rfind("id|/m/dit.onnx|", 0), 0u);
}

}  // namespace
}  // namespace tamberlin
