/*
 * Tests replay of a recorded text render. check_text_replay reads meta.json from a fixture folder
 * and accepts it only when its schema, request, latent shape, sampler settings and schedule match
 * the call. load_replay_tensor then reads one listed artifact and checks its name, byte count,
 * lowercase SHA-256 and that every value is finite. Fixture writes a single initial-noise tensor
 * and rewrites the meta text by plain substitution for each case.
 */
#include "engine/render/text_replay.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

const char* kSchedule = "[1, 0.9943756, 0.9844802, 0.9579123, 0.8909032, 0.7455466, 0.5124974, 0.273885, 0]";

// snprintf with size 3 writes two hex digits and a terminator per byte, so out ends as a
// 64-character C string.
std::string hex_sha(const std::string& b) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  char out[65];
  for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// A 20-second fixture (L = 216) with one tensor; `edit` rewrites the meta text.
struct Fixture {
  fs::path dir;
  std::string tensor;
  explicit Fixture(const std::string& name) : dir(fs::path(TAMBERLIN_BINARY_DIR) / "text_replay_test" / name) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 256 * 216 = 55296 floats, the 221184 bytes the meta lists, written in native byte order.
    for (size_t i = 0; i < 256 * 216; ++i) {
      float v = std::sin(static_cast<float>(i));
      tensor.append(reinterpret_cast<const char*>(&v), 4);
    }
    std::ofstream(dir / "initial-noise.f32", std::ios::binary) << tensor;
  }
  void write_meta(const std::string& replace_from = "", const std::string& replace_to = "") {
    std::string meta = std::string(R"({"schema":"tamberlin.text-mac-fixture-output/1","prompt":"warm pads",)") +
                       R"("seed":42,"seconds_total":20.0,"L":216,"latent_shape":[1,256,216],"steps":8,"cfg":1.0,)" +
                       R"("schedule":)" + kSchedule + R"(,"artifacts":[{"filename":"initial-noise.f32","bytes":221184,)" +
                       R"("sha256":")" + hex_sha(tensor) + R"("}]})";
    if (!replace_from.empty()) {
      auto at = meta.find(replace_from);
      // A case whose text is not in the meta is reported here instead of silently testing the
      // unchanged meta.
      EXPECT_NE(at, std::string::npos) << replace_from;
      meta.replace(at, replace_from.size(), replace_to);
    }
    std::ofstream(dir / "meta.json", std::ios::binary | std::ios::trunc) << meta;
  }
};

TEST(TextReplay, ChecksTheRequestAndTheSampler) {
  Fixture f("check");
  struct Case {
    std::string from, to, error;  // empty error: accepted
  } cases[] = {
      {"", "", ""},
      {"tamberlin.text-mac-fixture-output/1", "other/1", "Unsupported text replay"},
      {"warm pads", "warm pad", "Replay request mismatch"},
      {"\"seed\":42", "\"seed\":42.0", "Replay request mismatch"},
      {"\"seconds_total\":20.0", "\"seconds_total\":20", ""},
      {"[1,256,216]", "[1,256,216.0]", "Replay shape/sampler mismatch"},
      {"\"steps\":8", "\"steps\":8.0", "Replay shape/sampler mismatch"},
      {"\"cfg\":1.0", "\"cfg\":1.5", "Replay shape/sampler mismatch"},
      {"0.9943756", "0.9943759", "Replay differs from product log-SNR schedule"},
      {"0.9943756", "0.99437570", ""},
      {", 0]", "]", "Replay differs from product log-SNR schedule"},
      {std::string("\"schedule\":") + kSchedule, "\"schedule\":{}", "Replay schedule"},
  };
  // Seed, shape and steps must be integers in the JSON, but seconds_total may be 20 or 20.0. A
  // schedule value 1e-7 from the product schedule passes while a difference of 3e-7 fails, and
  // dropping the final 0 changes the length.
  for (const Case& c : cases) {
    f.write_meta(c.from, c.to);
    auto r = check_text_replay(f.dir, "warm pads", 42, 20, 216);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.from << " -> " << c.to;
  }
  // Thirty seconds with L = 323 is consistent but not an admitted duration.
  f.write_meta("\"seconds_total\":20.0,\"L\":216,\"latent_shape\":[1,256,216]",
               "\"seconds_total\":30.0,\"L\":323,\"latent_shape\":[1,256,323]");
  EXPECT_EQ(check_text_replay(f.dir, "warm pads", 42, 30, 323).error().message(), "Unadmitted text replay duration");
  // 1048577 bytes is one past 1 MiB; it is all spaces, so the size check comes before any parsing.
  std::ofstream(f.dir / "meta.json", std::ios::binary | std::ios::trunc) << std::string(1048577, ' ');
  EXPECT_EQ(check_text_replay(f.dir, "warm pads", 42, 20, 216).error().message(), "Replay metadata too large");
}

TEST(TextReplay, LoadsOnlyVerifiedFiniteTensors) {
  Fixture f("load");
  f.write_meta();
  auto replay = check_text_replay(f.dir, "warm pads", 42, 20, 216);
  ASSERT_TRUE(replay) << replay.error().to_string();
  // The tensor comes back with exactly the bytes that were written.
  auto values = load_replay_tensor(*replay, "initial-noise.f32");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 256u * 216u);
  EXPECT_EQ(std::memcmp(values->data(), f.tensor.data(), f.tensor.size()), 0);
  // Names are case-sensitive and index 7 is not accepted, while step-noise-3.f32 is a known name
  // that this meta does not list.
  for (auto [name, error] : {std::pair{"step-noise-7.f32", "Unrecognized text replay tensor"},
                             {"initial-noise.F32", "Unrecognized text replay tensor"},
                             {"step-noise-3.f32", "Missing replay tensor"}})
    EXPECT_EQ(load_replay_tensor(*replay, name).error().message(), error) << name;

  std::string sha = hex_sha(f.tensor), upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Size and digest are checked only on load, so check_text_replay still succeeds on these metas;
  // the digest must be lowercase hex.
  struct Case {
    std::string from, to, error;
  } cases[] = {{sha, upper, "Replay tensor SHA mismatch"}, {"221184", "221180", "Replay tensor size mismatch"}};
  for (const Case& c : cases) {
    f.write_meta(c.from, c.to);
    auto r = check_text_replay(f.dir, "warm pads", 42, 20, 216);
    ASSERT_TRUE(r);
    EXPECT_EQ(load_replay_tensor(*r, "initial-noise.f32").error().message(), c.error);
  }
  // A NaN with a matching digest.
  float nan = std::nanf("");
  // Byte 400 is float index 100; rewriting the meta gives a matching digest, so only the
  // finiteness check rejects it.
  std::memcpy(f.tensor.data() + 400, &nan, 4);
  std::ofstream(f.dir / "initial-noise.f32", std::ios::binary | std::ios::trunc) << f.tensor;
  f.write_meta();
  auto r = check_text_replay(f.dir, "warm pads", 42, 20, 216);
  ASSERT_TRUE(r);
  EXPECT_EQ(load_replay_tensor(*r, "initial-noise.f32").error().message(), "Nonfinite replay tensor");
}

}  // namespace
}  // namespace tamberlin
