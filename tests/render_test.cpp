/*
 * Checks the render path's pure helpers and its shell state with GoogleTest.
 * `stitch_decoder_window` copies the owned part of a decoder's int32 stereo tensor into a shared
 * 16-bit PCM buffer. `measure_render_audio` derives peak, clipping and RMS loudness from that
 * buffer. The request helpers give latent lengths, profile prefixes and identity checks. The WAV
 * writer is tested through a staged file, a flush callback and a streamed form. Releasing the
 * service state drops retained sessions, the tokenizer and held files but keeps the counters.
 */
#include "engine/render/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "engine/render/staged_output.h"
#include "engine/render/wav_writer.h"
#include "engine/shell/service_state.h"
#include "tests/support/render_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// A decoder output of `frames` latent frames whose stereo value at audio frame a is
// (a, -a - 1), with one value replaced when asked.
Int32Tensor decoder_output(uint64_t frames) {
  Int32Tensor out;
  const uint64_t audio = frames * kSamplesPerLatentFrame;
  out.shape = {1, int64_t(audio), 2};
  for (uint64_t a = 0; a < audio; ++a) {
    // Taking a modulo 30000 keeps both channels inside the signed 16-bit range, so a correct
    // stitch copies every value unchanged; the right channel reaches -30000 at most.
    out.data.push_back(int32_t(a % 30000));
    out.data.push_back(-int32_t(a % 30000) - 1);
  }
  return out;
}

TensorView<int32_t> view(const Int32Tensor& tensor) { return {tensor.shape, tensor.data}; }

TEST(RenderStitch, CopiesOnlyTheOwnedFramesToTheirPlace) {
  // By the assertions below, this window puts decoder latent frames 8 to 48 onto latent frames 48
  // to 88 of the buffer, out of a decoded span of 56 frames.
  const Window w{40, 56, 48, 88, 8, 48};
  // The buffer is 216 latent frames of interleaved stereo, the length `latent_length_for(20)`
  // gives. It is filled with 7 so that any sample the stitch leaves alone is easy to spot.
  std::vector<int16_t> pcm(216 * kSamplesPerLatentFrame * 2, 7);
  ASSERT_TRUE(stitch_decoder_window(view(decoder_output(56)), w, pcm).has_value());
  // These are audio-frame indices, so the left sample of frame f sits at pcm[2f] and the right one
  // at pcm[2f + 1].
  const uint64_t first = 48 * kSamplesPerLatentFrame, last = 88 * kSamplesPerLatentFrame;
  EXPECT_EQ(pcm[2 * first - 1], 7);  // the frame before the owned range is untouched
  EXPECT_EQ(pcm[2 * first], int16_t(8 * kSamplesPerLatentFrame % 30000));
  EXPECT_EQ(pcm[2 * first + 1], -int16_t(8 * kSamplesPerLatentFrame % 30000) - 1);
  // The last owned left sample, at frame last − 1, comes from decoder audio frame 48 ×
  // kSamplesPerLatentFrame − 1.
  EXPECT_EQ(pcm[2 * last - 2], int16_t((48 * kSamplesPerLatentFrame - 1) % 30000));
  EXPECT_EQ(pcm[2 * last], 7);
}

TEST(RenderStitch, RefusesOtherShapesAndValuesOutsideSixteenBits) {
  // This window owns the whole two-frame output at offset 0, so decoder value i lands at pcm[i].
  const Window w{0, 2, 0, 2, 0, 2};
  std::vector<int16_t> pcm(2 * kSamplesPerLatentFrame * 2);
  Int32Tensor wrong = decoder_output(2);
  wrong.shape = {1, 262144, 2};
  // The error text reports the tensor's actual shape.
  EXPECT_EQ(stitch_decoder_window(view(wrong), w, pcm).error().to_string(), "Decoder PCM shape mismatch: [1, 262144, 2]");
  struct Case {
    int32_t value;
    std::string error;
  };
  // These cases sit just inside and just outside int16. Only the out-of-range ones fail, and their
  // error carries the conversion failure's own text after the prefix.
  const Case cases[] = {{32767, ""},
                        {-32768, ""},
                        {32768, "Decoder PCM exceeds signed16 range: number too large to fit in target type"},
                        {-32769, "Decoder PCM exceeds signed16 range: number too small to fit in target type"}};
  for (const Case& c : cases) {
    Int32Tensor out = decoder_output(2);
    // Index 5000 is counted in interleaved values, not frames.
    out.data[5000] = c.value;
    auto r = stitch_decoder_window(view(out), w, pcm);
    // An empty string stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.value;
    if (r) {
      EXPECT_EQ(pcm[5000], c.value);
    }
  }
}

TEST(RenderAudio, PeakLoudnessAndClippingFromTheSamples) {
  // Here there are three stereo frames. The peak is 32768/32768 = 1.0 from -32768, and -32768,
  // 32767 and -32767 each count as clipped, so a magnitude of 32767 already counts.
  std::vector<int16_t> samples = {-32768, 32767, -32767, 0, 16384, -16384};
  auto audio = measure_render_audio(samples);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->sample_peak, 1.0);
  EXPECT_EQ(audio->clipped_samples, 3u);
  EXPECT_EQ(audio->frames, 3u);
  // The mean square divides by 32768 and spans all six samples: 1 for -32768, (32767/32768)²
  // twice, 0.25 twice for ±16384, and 0 for the zero.
  double ms = (1.0 + std::pow(32767.0 / 32768, 2) * 2 + 0.25 * 2) / 6;
  EXPECT_DOUBLE_EQ(audio->rms_dbfs, 20 * std::log10(std::sqrt(ms)));
  // Both an all-zero buffer and an empty one are refused rather than giving -inf or NaN.
  for (std::vector<int16_t> silent : {std::vector<int16_t>(8, 0), std::vector<int16_t>{}})
    EXPECT_EQ(measure_render_audio(silent).error().to_string(), "Generated waveform is silent or non-finite");
}

// The loudness follows the formula summed in sample order in double precision, also for
// long and loud clips whose exact sum of squares needs more than a double's 53 bits.
TEST(RenderAudio, LoudnessEqualsTheOrderedSumOfSquares) {
  auto ordered_rms_dbfs = [](const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples) {
      const double x = double(s) / 32768.0;
      sum += x * x;
    }
    return 20.0 * std::log10(std::sqrt(sum / double(samples.size())));
  };
  // This is 882000 stereo frames of noise from a linear congruential generator. Each sample takes
  // the top 16 bits of the state, so the result is deterministic across platforms.
  std::vector<int16_t> noise(882000 * 2);
  uint32_t state = 12345;
  for (int16_t& s : noise) {
    state = state * 1664525u + 1013904223u;
    s = int16_t(state >> 16);
  }
  // There are 10,584,000 samples of magnitude about 2^15, and their squares sum to about 1.1 ×
  // 10^16. That is above 2^53 ≈ 9.0 × 10^15, so the double sum rounds and only the same summation
  // order gives the same bits.
  std::vector<int16_t> full_scale(5292000 * 2);
  for (size_t i = 0; i < full_scale.size(); ++i) full_scale[i] = i % 3 == 0 ? -32768 : (i % 3 == 1 ? 32767 : -32767);
  std::vector<int16_t> quiet(882000 * 2, 3);
  quiet[777] = -1;
  for (const auto* samples : {&noise, &full_scale, &quiet}) {
    auto audio = measure_render_audio(*samples);
    ASSERT_TRUE(audio.has_value());
    // `EXPECT_EQ` rather than `EXPECT_DOUBLE_EQ` demands a bit-identical result, which holds only
    // if the implementation sums in sample order too.
    EXPECT_EQ(audio->rms_dbfs, ordered_rms_dbfs(*samples));
  }
  // Every sample is -32768, 32767 or -32767, so all of them count as clipped.
  EXPECT_EQ(measure_render_audio(full_scale)->clipped_samples, full_scale.size());
}

TEST(RenderRequestChecks, LengthsAndProfileNames) {
  EXPECT_EQ(latent_length_for(20), 216u);
  EXPECT_EQ(latent_length_for(120), 1292u);
  // The profile name replaces only the last extension, or is appended when there is none, as the
  // three cases show.
  EXPECT_EQ(session_profile_prefix("/p/run.json", "dit"), fs::path("/p/run.dit"));
  EXPECT_EQ(session_profile_prefix("/p/run", "t5"), fs::path("/p/run.t5"));
  EXPECT_EQ(session_profile_prefix("/p/a.b.c", "decoder"), fs::path("/p/a.b.decoder"));

  Catalogue catalogue = builtin_catalogue();
  Request r;
  r.schema = std::string(kNativeRequestSchema);
  r.pipeline_id = pipeline_identity(catalogue, ModelKind::SmallMusic);
  r.seconds = 120;
  // A prompt of exactly `kMaxPromptBytes` bytes is still accepted.
  r.prompt.assign(kMaxPromptBytes, 'x');
  EXPECT_TRUE(check_render_request(catalogue, r).has_value());
  // The pipeline identity stays that of SmallMusic, so changing only the model makes the pair
  // mismatch.
  r.model = ModelKind::Medium;  // the identity of the other model
  EXPECT_EQ(check_render_request(catalogue, r).error().to_string(), "Unsupported native request/pipeline identity");
}

TEST(WavWriter, HeaderAndStagedOutputLeaveNothingBehindUnlessCommitted) {
  const std::string header = wav_pcm16_header(882000 * 2, 2, 44100);
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(header.substr(36, 4), "data");
  // The data size is 882000 × 2 samples × 2 bytes = 3,528,000. That is below 2^24, so the three
  // low little-endian bytes of the field at offset 40 hold it all.
  EXPECT_EQ(uint8_t(header[40]) | uint8_t(header[41]) << 8 | uint8_t(header[42]) << 16, 3528000);

  const fs::path dir = testing::test_temp_dir();
  const std::vector<int16_t> samples = {1, -2, 3, -4};
  {
    StagedOutput dropped(dir / "dropped.wav");
    ASSERT_TRUE(write_wav_pcm16(dropped.staging(), samples, 2, 44100).has_value());
    EXPECT_TRUE(fs::exists(dropped.staging()));
  }
  // Leaving scope without `commit` removes the staged file, so the directory is empty again.
  EXPECT_TRUE(fs::is_empty(dir));
  StagedOutput kept(dir / "kept.wav");
  ASSERT_TRUE(write_wav_pcm16(kept.staging(), samples, 2, 44100).has_value());
  ASSERT_TRUE(kept.commit().has_value());
  EXPECT_EQ(testing::wav_samples(testing::read_file_bytes(dir / "kept.wav")), samples);
  // The 52 bytes are the 44-byte header plus four 2-byte samples.
  EXPECT_EQ(fs::file_size(dir / "kept.wav"), 52u);

  // Work done while the file is flushed sees every byte written, and its failure is the
  // writer's when the writing itself succeeded.
  std::string seen;
  auto read_back = [&]() -> Result<void> {
    seen = testing::read_file_bytes(dir / "flushed.wav");
    return {};
  };
  ASSERT_TRUE(write_wav_pcm16(dir / "flushed.wav", samples, 2, 44100, read_back).has_value());
  EXPECT_EQ(seen, testing::read_file_bytes(dir / "kept.wav"));
  auto refuse = []() -> Result<void> { return fail("hash failed"); };
  EXPECT_EQ(write_wav_pcm16(dir / "refused.wav", samples, 2, 44100, refuse).error().to_string(), "hash failed");
  // flushed.wav already exists from the call above, so the writer refuses to overwrite it. That
  // failure is reported instead of the callback's.
  EXPECT_TRUE(write_wav_pcm16(dir / "flushed.wav", samples, 2, 44100, refuse).error().to_string().starts_with(
      "File exists"));  // the writer's own failure comes first

  // Written piece by piece, the file is the same; more or fewer samples than announced fail.
  auto stream = WavPcm16Stream::create(dir / "streamed.wav", samples.size(), 2, 44100);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->append(std::span(samples).first(1), true).has_value());
  // An empty append is accepted and changes nothing.
  ASSERT_TRUE(stream->append({}, true).has_value());
  ASSERT_TRUE(stream->append(std::span(samples).subspan(1), false).has_value());
  // The stream was announced with four samples and all four are written, so one more is refused.
  // The stream can still be finished afterwards.
  EXPECT_EQ(stream->append(std::span(samples).first(1), false).error().to_string(), "WAV data exceeds its header");
  ASSERT_TRUE(stream->finish(nullptr).has_value());
  EXPECT_EQ(testing::read_file_bytes(dir / "streamed.wav"), testing::read_file_bytes(dir / "kept.wav"));
  auto short_stream = WavPcm16Stream::create(dir / "short.wav", samples.size(), 2, 44100);
  ASSERT_TRUE(short_stream->append(std::span(samples).first(3), true).has_value());
  // The header promised four samples but only three arrived, so `finish` refuses the file.
  EXPECT_EQ(short_stream->finish(nullptr).error().to_string(), "WAV data shorter than its header");
}

TEST(ServiceStateRelease, DropsRetainedStateAndKeepsCounters) {
  ServiceState state = new_service_state();
  state.render.runtime_bound = true;
  state.render.retained_sessions.emplace("k", RetainedSession{});
  auto tokenizer = Tokenizer::from_file(fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/tokenizer/tokenizer.json");
  ASSERT_TRUE(tokenizer.has_value());
  state.render.retained_tokenizer = RetainedTokenizer{"/m", std::move(*tokenizer)};
  const fs::path file = testing::test_temp_dir() / "f";
  std::ofstream(file) << "abc";
  // Verifying the three-byte file against its size and digest makes the store hold one file and
  // count 3 hashed bytes.
  ASSERT_TRUE(verify_asset(state.render.verified_assets, file, 3,
                           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", CancelFlag())
                  .has_value());
  release_service_state(state);
  EXPECT_TRUE(state.render.retained_sessions.empty());
  EXPECT_FALSE(state.render.retained_tokenizer.has_value());
  // The held file is dropped but the hashed-byte count survives. `runtime_bound` also stays true,
  // so release does not unbind the runtime.
  EXPECT_EQ(state.render.verified_assets.held_files(), 0u);
  EXPECT_EQ(state.render.verified_assets.hashed_bytes(), 3u);
  EXPECT_TRUE(state.render.runtime_bound);
}

}  // namespace
}  // namespace tamberlin
