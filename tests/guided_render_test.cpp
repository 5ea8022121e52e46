// The guided road's own arithmetic: frames and latent lengths of a render, the encoder's
// chunk plan, planar encoder input, padded guide parts, PCM traces, the DiT length check and
// the DiT output check.
#include "engine/guided/guided_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/guided/guide_encoder.h"
#include "tests/support/ort_test_bundle.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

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

// The velocity must come back as finite F32 values of the latent's shape; anything else,
// another element type included, is the same mismatch.
TEST(GuidedRender, DitOutputMustBeFiniteF32OfTheLatentShape) {
  testing::bind_test_runtime();
  const std::filesystem::path dir = testing::test_temp_dir("dit");
  const std::vector<float> x = testing::lcg_values(5, 256 * 2), hidden(256 * 768, 0.0f), mask(256, 1.0f);
  struct Row {
    const char* kind;
    const char* error;  // nullptr: the velocity is x itself
  } rows[] = {{"same", nullptr},
              {"channels", "DiT output shape/nonfinite mismatch"},
              {"nan", "DiT output shape/nonfinite mismatch"},
              {"double", "DiT output shape/nonfinite mismatch"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::filesystem::path model = dir / (std::string(row.kind) + ".onnx");
    const std::string command = "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) +
                                "/tests/fixtures/make_guided_models.py dit-output " + row.kind + " " + model.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto dit = build_cpu_session(model.string(), 2, std::nullopt, OrtControlOptions{});
    ASSERT_TRUE(dit.has_value()) << dit.error().to_string();
    auto v = run_dit_velocity(*dit, x, 1.0f, hidden, mask, 1.0f);
    if (row.error) {
      EXPECT_EQ(v ? "ok" : v.error().to_string(), row.error);
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().to_string();
      EXPECT_EQ(*v, x);
    }
  }
}

}  // namespace
}  // namespace tamberlin
