// The guided road's own arithmetic: frames and latent lengths of a render, the encoder's
// chunk plan, planar encoder input, padded guide parts, PCM traces, the DiT length check,
// and the checked reader of recorded reference tensors.
#include "engine/guided/guided_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/catalogue/digest.h"
#include "engine/controls/mac_fixture.h"
#include "engine/guided/guide_encoder.h"
#include "engine/render/tensor_file.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

TEST(GuidedRender, FramesAndLatentLengths) {
  struct Row {
    double seconds;
    uint64_t guide_frames;
    uint64_t frames;
    uint64_t L;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {120, 5292000, 5292000, 1292},
      {0.00001, 5292000, 0, 0},
      {4097 / 44100.0, 99999, 4097, 2},
      {4096 / 44100.0, 99999, 4096, 2},     // one latent, made even
      {10, 16384, 16384, 4},                // a shorter guide limits the part
      {0.5 / 44100.0, 9, 0, 0},             // half a frame rounds to even: none
      {1.5 / 44100.0, 9, 2, 2},
      {-1, 9, 0, 0},
      {nan, 9, 0, 0},
      {1e300, 5292033, 5292033, 1294},      // saturates, then the guide limits it
  };
  for (const Row& row : rows) {
    EXPECT_EQ(guided_frame_count(row.seconds, row.guide_frames), row.frames) << row.seconds;
    if (row.frames) {
      EXPECT_EQ(guided_latent_length(row.frames), row.L) << row.seconds;
    }
  }
}

TEST(GuidedRender, EncoderChunkPlans) {
  struct Row {
    uint64_t L;
    std::vector<EncoderChunk> chunks;
  };
  const Row rows[] = {
      {4, {{0, 4, 4, 0, 4, 4}}},
      {54, {{0, 54, 54, 0, 54, 54}}},
      {129, {{0, 128, 128, 0, 130, 130}, {128, 130, 129, 112, 130, 18}}},
      {293, {{0, 128, 128, 0, 144, 144}, {128, 256, 256, 112, 272, 160}, {256, 294, 293, 240, 294, 54}}},
  };
  for (const Row& row : rows) EXPECT_EQ(encoder_chunk_plan(row.L), row.chunks) << row.L;
}

TEST(GuidedRender, PlanarInputPaddedGuidesAndPcmTraces) {
  EXPECT_EQ(collect_encoder_input(std::vector<float>{1, -1, 2, -2, 3, -3}), (std::vector<float>{1, 2, 3, -1, -2, -3}));

  // Two frames per channel stretched to five: the last guide frame repeats.
  std::vector<float> segment(256 * 2);
  for (size_t c = 0; c < 256; ++c) {
    segment[2 * c] = float(c);
    segment[2 * c + 1] = float(c) + 0.5f;
  }
  const std::vector<float> padded = pad_guide_latents(segment, 5);
  ASSERT_EQ(padded.size(), 256u * 5);
  for (size_t c : {size_t(0), size_t(17), size_t(255)})
    EXPECT_EQ(std::vector<float>(padded.begin() + 5 * c, padded.begin() + 5 * c + 5),
              (std::vector<float>{float(c), c + 0.5f, c + 0.5f, c + 0.5f, c + 0.5f}));

  EXPECT_EQ(pcm16_to_f32(std::vector<int16_t>{-32768, 0, 16384, 32767}),
            (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
}

TEST(GuidedRender, DitLengthIsCheckedBeforeAnyRun) {
  const InferenceSession none;
  const std::vector<float> hidden(256 * 768, 0.0f), mask(256, 1.0f);
  for (size_t values : {size_t(300), size_t(256 * 1293), size_t(0)}) {
    auto v = run_dit_velocity(none, std::vector<float>(values, 0.0f), 1.0f, hidden, mask, 1.0f);
    ASSERT_FALSE(v.has_value()) << values;
    EXPECT_EQ(v.error().to_string(), "Unadmitted DiT length");
  }
}

class MacArtifact : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::test_temp_dir();
    bytes_ = encode_f32_le(std::vector<float>{1.0f, -2.5f, 3.25f});
    ASSERT_TRUE(testing::write_file_bytes(folder_ / "noise.f32", bytes_));
  }
  Value receipt(const std::string& name, Value bytes, Value sha) const {
    Value entry = Value::object();
    entry.set("filename", Value::string(name));
    entry.set("bytes", std::move(bytes));
    entry.set("sha256", std::move(sha));
    Value artifacts = Value::array();
    artifacts.push(std::move(entry));
    Value r = Value::object();
    r.set("artifacts", std::move(artifacts));
    return r;
  }
  fs::path folder_;
  std::string bytes_;
};

TEST_F(MacArtifact, ChecksListingSizeDigestAndValues) {
  const std::string sha = sha256_hex(bytes_);
  const Value twelve = Value::unsigned_integer(12);
  struct Row {
    const char* name;
    Value receipt;
    uint64_t count;
    const char* error;  // nullptr: the values are read
  };
  Value no_list = Value::object();
  std::string upper = sha;
  for (char& c : upper) c = char(std::toupper(uint8_t(c)));
  const Row rows[] = {
      {"good", receipt("noise.f32", twelve, Value::string(sha)), 3, nullptr},
      {"no artifacts", no_list, 3, "Mac artifacts"},
      {"not listed", receipt("other.f32", twelve, Value::string(sha)), 3, "Missing Mac control artifact"},
      {"bytes not 4 x count", receipt("noise.f32", twelve, Value::string(sha)), 4, "Mac tensor byte count: noise.f32"},
      {"bytes a float", receipt("noise.f32", Value::number_text("12.0"), Value::string(sha)), 3,
       "Mac tensor byte count: noise.f32"},
      {"digest missing", receipt("noise.f32", twelve, Value::null()), 3, "Mac artifact SHA"},
      {"digest in capitals", receipt("noise.f32", twelve, Value::string(upper)), 3, "Mac tensor SHA mismatch: noise.f32"},
  };
  for (const Row& row : rows) {
    auto values = read_mac_artifact(folder_, row.receipt, "noise.f32", row.count);
    if (row.error) {
      ASSERT_FALSE(values.has_value()) << row.name;
      EXPECT_EQ(values.error().to_string(), row.error) << row.name;
    } else {
      ASSERT_TRUE(values.has_value()) << row.name << ": " << values.error().to_string();
      EXPECT_EQ(*values, (std::vector<float>{1.0f, -2.5f, 3.25f}));
    }
  }
  // Size and digest right, one value not finite.
  const std::string nan_bytes = encode_f32_le(std::vector<float>{1.0f, std::nanf(""), 3.0f});
  ASSERT_TRUE(testing::write_file_bytes(folder_ / "noise.f32", nan_bytes));
  auto non_finite = read_mac_artifact(folder_, receipt("noise.f32", twelve, Value::string(sha256_hex(nan_bytes))),
                                      "noise.f32", 3);
  ASSERT_FALSE(non_finite.has_value());
  EXPECT_EQ(non_finite.error().to_string(), "Nonfinite Mac tensor noise.f32");
}

}  // namespace
}  // namespace tamberlin
