// Guided latent decoding with the stand-in decoder of the render fixtures: windows stitched
// into the frames asked for, the progress of a plan, refusals of a wrong output and of
// out-of-range samples, and cancellation.
#include "engine/guided/latent_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/catalogue/digest.h"
#include "engine/render/math.h"
#include "tests/support/files.h"
#include "tests/support/ort_test_bundle.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::lcg_values;

// kFrames multiplies L and every window bound into output frames throughout these tests, and each
// output frame takes two pcm values, read as 2 * f and 2 * f + 1.
const fs::path kModels = fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/render";
constexpr uint64_t kFrames = 4096;

class LatentDecoder : public ::testing::Test {
 protected:
  // Each fixture test binds the test runtime first; GuidedStitch below calls only the stitcher and
  // uses no fixture.
  void SetUp() override { testing::bind_test_runtime(); }
};

// Decodes with the folder's "decoder.onnx" verified and held, as a job has it.
Result<DecodedAudio> decode(const fs::path& models, const std::vector<float>& latents, uint64_t L, uint64_t F,
                            bool windowed, std::vector<TrackProgress>* seen = nullptr,
                            const CancelFlag& cancel = CancelFlag()) {
  const fs::path model = models / "decoder.onnx";
  const std::string bytes = testing::read_file_bytes(model);
  AssetVerifier verifier;
  // The model's own byte count and SHA-256 are offered to verify_asset, and the verifier now
  // holding it is what run_latent_decoder receives; a failed check returns before any decoding.
  if (auto held = verify_asset(verifier, model, bytes.size(), sha256_hex(bytes), CancelFlag()); !held)
    return fail(held.error());
  return run_latent_decoder(models, latents, L, F, windowed, verifier, cancel, [seen](const TrackProgress& p) {
    if (seen) seen->push_back(p);
  });
}

TEST_F(LatentDecoder, SmallLatentsDecodeAsOneWindowUpToTheFramesAsked) {
  // Up to 64 frames the plan is the single window: both modes agree; F cuts the tail.
  for (auto [L, F] : {std::pair<uint64_t, uint64_t>{4, 4 * kFrames - 1}, {2, 4097}, {64, 64 * kFrames}}) {
    // Each pair is L and F: 4 * 4096 - 1 drops the last of 4 * 4096 frames, 4097 keeps one frame
    // past the first 4096, and 64 * 4096 asks for everything.
    const std::vector<float> latents = lcg_values(L, 256 * L);
    auto windowed = decode(kModels, latents, L, F, true);
    auto single = decode(kModels, latents, L, L * kFrames, false);
    ASSERT_TRUE(windowed.has_value()) << windowed.error().to_string();
    ASSERT_TRUE(single.has_value()) << single.error().to_string();
    ASSERT_EQ(windowed->pcm.size(), F * 2);
    EXPECT_EQ(windowed->windows, single->windows);
    // Only the windowed result's F frames are compared, since the single decode asked for all L *
    // kFrames and may be longer.
    EXPECT_TRUE(std::equal(windowed->pcm.begin(), windowed->pcm.end(), single->pcm.begin())) << L;
    // Not every sample may be zero, so a decoder that wrote nothing fails here.
    EXPECT_NE(std::count(windowed->pcm.begin(), windowed->pcm.end(), 0), int64_t(windowed->pcm.size()));
  }
}

TEST_F(LatentDecoder, EachWindowSuppliesTheFramesItOwns) {
  const uint64_t L = 113, F = L * kFrames - 5000;  // three windows; the last one is cut by F
  const std::vector<float> latents = lcg_values(7, 256 * L);
  std::vector<TrackProgress> seen;
  auto decoded = decode(kModels, latents, L, F, true, &seen);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  ASSERT_EQ(decoded->windows, plan_decoder_windows(L));
  ASSERT_EQ(decoded->windows.size(), 3u);
  std::vector<TrackProgress> expected;
  // Four updates for three windows: 0 of 3 before any window, then one after each.
  for (uint64_t w = 0; w <= 3; ++w) expected.push_back(track_progress(TrackStage::Decoding, w, 3));
  EXPECT_EQ(seen, expected);

  // A window decoded on its own gives, at its own frames, what the stitched result holds.
  for (const Window& w : decoded->windows) {
    auto frames = copy_latent_window_frames(latents, L, w.start, w.size);
    ASSERT_TRUE(frames.has_value());
    auto alone = decode(kModels, *frames, w.size, w.size * kFrames, false);
    ASSERT_TRUE(alone.has_value()) << alone.error().to_string();
    // Destination frames past F are skipped, and frame f maps back by its offset from dst_lo: with
    // dst_lo 40 and src_lo 8, frame 40 * 4096 is frame 8 * 4096 of the window decoded alone.
    const uint64_t hi = std::min(w.dst_hi * kFrames, F);
    for (uint64_t f = w.dst_lo * kFrames; f < hi; ++f) {
      const uint64_t g = f - w.dst_lo * kFrames + w.src_lo * kFrames;
      ASSERT_EQ(decoded->pcm[2 * f], alone->pcm[2 * g]) << "frame " << f;
      ASSERT_EQ(decoded->pcm[2 * f + 1], alone->pcm[2 * g + 1]) << "frame " << f;
    }
  }
}

TEST_F(LatentDecoder, RefusesAnOutputOfAnotherShapeAndACancelledJob) {
  // A decoder with another output shape is generated into a temporary folder by the Python fixture
  // script; the run must refuse its output instead of stitching it.
  const fs::path mono = testing::test_temp_dir("mono");
  const std::string command = "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) +
                              "/tests/fixtures/make_guided_models.py mono-decoder " + (mono / "decoder.onnx").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<float> latents = lcg_values(3, 256 * 4);
  auto wrong = decode(mono, latents, 4, 4 * kFrames, true);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "Decoder output shape mismatch");

  CancelFlag cancel;
  // Cancellation is requested before the call, so the job reports Cancelled through
  // track_error_in.
  cancel.request_cancel();
  auto cancelled = decode(kModels, latents, 4, 4 * kFrames, true, nullptr, cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(track_error_in(cancelled.error()), (TrackError{TrackErrorCode::Cancelled, "Cancelled."}));
}

TEST(GuidedStitch, SamplesMustFitSixteenBits) {
  struct Row {
    int32_t value;
    const char* error;  // nullptr: stored unchanged
  };
  // 32767 and -32768 are the int16 limits; one past either fails with an error naming the
  // direction.
  const Row rows[] = {{32767, nullptr},
                      {-32768, nullptr},
                      {32768, "Decoder PCM range: number too large to fit in target type"},
                      {-32769, "Decoder PCM range: number too small to fit in target type"}};
  const Window window{0, 1, 0, 1, 0, 1};
  for (const Row& row : rows) {
    // One nonzero sample, the second value of frame 100, sits in an otherwise silent output; pcm
    // starts at 1 so a copied value can be told from an untouched slot.
    std::vector<int32_t> output(kFrames * 2, 0);
    output[2 * 100 + 1] = row.value;
    std::vector<int16_t> pcm(kFrames * 2, 1);
    auto r = stitch_guided_window(output, window, kFrames, pcm);
    if (row.error) {
      ASSERT_FALSE(r.has_value()) << row.value;
      EXPECT_EQ(r.error().to_string(), row.error);
    } else {
      ASSERT_TRUE(r.has_value()) << row.value;
      EXPECT_EQ(pcm[2 * 100 + 1], row.value);
    }
  }
  // A window whose frames lie wholly past F contributes nothing, whatever it holds.
  std::vector<int32_t> loud(kFrames * 2, 99999);
  // The 7s make any write show up in the count below.
  std::vector<int16_t> pcm(kFrames * 2, 7);
  EXPECT_TRUE(stitch_guided_window(loud, Window{1, 1, 1, 2, 0, 1}, kFrames, pcm).has_value());
  EXPECT_EQ(std::count(pcm.begin(), pcm.end(), 7), int64_t(pcm.size()));
}

}  // namespace
}  // namespace tamberlin
