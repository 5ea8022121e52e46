// The portable decoder against files that ffmpeg writes from a known signal.
#include "engine/track/source_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>

#include "dsp/resample.h"
#include "engine/track/mf_audio_source.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

using testing::encode_test_signal;
using testing::match_at;
using testing::test_signal;
using testing::test_temp_dir;

// The source rate for every format case; the signal is also generated at this rate, so no
// resampling takes place when the rate is given back to a read.
constexpr uint32_t kRate = 44100;
constexpr double kSeconds = 1.5;
// 44100 × 1.5 = 66150 frames, the exact length of the encoded signal, so this is what a container
// that states its count must report.
constexpr uint64_t kFrames = 66150;

// One encoding of the same 1.5 s stereo test signal, with the ffmpeg arguments that produce it and
// the error bounds its decode must meet.
struct FormatCase {
  const char* label;
  const char* file;
  std::vector<std::string> args;
  double max_error;  // lossless: the quantisation step; lossy: a bound on any sample
  // Bound on the root-mean-square error over all compared samples; 0 together with max_error 0
  // means the decode must be bit-exact, as for float PCM.
  double rms_error;
  bool states_count;  // the container states the frame count exactly
  bool gapless;       // the container carries the encoder delay, so nothing is shifted
  // How far a clip read after a seek may stray from the same frames of a decode from the
  // start: FFmpeg's AAC decoder draws substituted noise from a generator that a seek does
  // not restart.
  double clip_tolerance = 0;
};

// Built once on first call and shared by all three parameterized tests; each test writes its file
// under the temp dir by `file`, and `label` becomes the test-name suffix. For the integer PCM
// cases max_error is one quantisation step, e.g. 0x1p-15 = 2^−15 for 16-bit; the lossy codecs get
// the much looser 0.1.
const std::vector<FormatCase>& format_cases() {
  static const std::vector<FormatCase> cases = {
      {"wav_u8", "u8.wav", {"-c:a", "pcm_u8"}, 0x1p-7, 0.004, true, true},
      {"wav_s16", "s16.wav", {"-c:a", "pcm_s16le"}, 0x1p-15, 2e-5, true, true},
      {"wav_s24", "s24.wav", {"-c:a", "pcm_s24le"}, 0x1p-23, 1e-7, true, true},
      {"wav_s32", "s32.wav", {"-c:a", "pcm_s32le"}, 1e-7, 1e-7, true, true},
      {"wav_f32", "f32.wav", {"-c:a", "pcm_f32le"}, 0, 0, true, true},
      {"wav_f64", "f64.wav", {"-c:a", "pcm_f64le"}, 0, 0, true, true},
      {"wav_alaw", "alaw.wav", {"-c:a", "pcm_alaw"}, 0.016, 0.006, true, true},
      {"wav_mulaw", "mulaw.wav", {"-c:a", "pcm_mulaw"}, 0.016, 0.006, true, true},
      {"wav_adpcm_ms", "adpcm_ms.wav", {"-c:a", "adpcm_ms"}, 0.3, 0.02, false, true},
      {"wav_adpcm_ima", "adpcm_ima.wav", {"-c:a", "adpcm_ima_wav"}, 0.3, 0.02, false, true},
      {"mov_s16be", "s16be.mov", {"-c:a", "pcm_s16be"}, 0x1p-15, 2e-5, true, true},
      {"flac_16", "s16.flac", {"-c:a", "flac"}, 0x1p-15, 2e-5, true, true},
      {"flac_24", "s24.flac", {"-c:a", "flac", "-sample_fmt", "s32"}, 0x1p-23, 1e-7, true, true},
      {"alac_m4a", "alac.m4a", {"-c:a", "alac"}, 0x1p-15, 2e-5, true, true},
      {"aac_m4a", "aac.m4a", {"-c:a", "aac", "-b:a", "256k"}, 0.1, 0.01, true, true, 1e-3},
      {"aac_adts", "adts.aac", {"-c:a", "aac", "-b:a", "256k", "-f", "adts"}, 0.1, 0.01, false, false, 1e-3},
      {"vorbis_ogg", "vorbis.ogg", {"-c:a", "libvorbis", "-q:a", "8"}, 0.1, 0.01, true, true},
      {"flac_mkv", "flac.mkv", {"-c:a", "flac"}, 0x1p-15, 2e-5, false, true},
      {"vorbis_webm", "vorbis.webm", {"-c:a", "libvorbis", "-q:a", "8"}, 0.1, 0.01, false, false},
  };
  return cases;
}

// The whole track through clips, as interleaved stereo at the source rate.
std::vector<float> decode_whole(SourceAudio& source) {
  // Reads from frame 0 for exactly frame_count() frames at the source's own rate with no gain, so
  // the result is the untouched decode, interleaved as two channels whatever the source's layout.
  auto clip = read_source_clip(source, 0, source.frame_count(), source.sample_rate(), ChannelPolicy::Stereo, false,
                               CancelFlag());
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void; on failure an empty vector is returned and the callers' size checks then fail.
  EXPECT_TRUE(clip.has_value()) << (clip ? "" : clip.error().to_string());
  return clip ? clip->samples : std::vector<float>{};
}

// Parameterized over format_cases(), so every TEST_P below runs once per format.
class SourceAudioFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SourceAudioFormats, DecodeTheSignalWithinTheCodecTolerance) {
  const FormatCase& c = GetParam();
  // ffmpeg encodes 1.5 s of the known stereo signal at 44100 Hz with this case's codec arguments.
  const auto path = encode_test_signal(test_temp_dir() / c.file, kSeconds, kRate, 2, c.args);
  auto source = open_source_audio(path, CancelFlag());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->sample_rate(), kRate);
  EXPECT_EQ(source->channel_count(), 2u);
  // Only containers that state the count exactly are held to 66150; ADPCM, ADTS and Matroska cases
  // get their count some other way.
  if (c.states_count) {
    EXPECT_EQ(source->frame_count(), kFrames);
  }

  const std::vector<float> decoded = decode_whole(*source);
  // Every frame the count promises is decoded, and a counted length is exactly the decoded one.
  EXPECT_EQ(decoded.size() / 2, c.states_count && c.gapless ? kFrames : source->frame_count());
  const std::vector<float> signal = test_signal(kFrames, kRate, 2);
  // A gapless decode must line up at lag 0; otherwise the best shift is searched, since encoder
  // delay may move the signal within the output.
  const auto match = c.gapless ? match_at(decoded, signal, 2, 0)
                               : testing::best_alignment(decoded, signal, 2, 0, 4096);
  EXPECT_LE(match.max_error, c.max_error) << "lag " << match.lag << " at frame " << match.max_error_frame;
  EXPECT_LE(match.rms_error, c.rms_error) << "lag " << match.lag;
  // A shift can leave up to 4096 frames out of the comparison, but at least 66150 − 4096 = 62054
  // frames must still be compared.
  EXPECT_GE(match.compared_frames, kFrames - 4096);
}

TEST_P(SourceAudioFormats, ClipAtAnOffsetIsTheSameFramesOfTheWholeDecode) {
  const FormatCase& c = GetParam();
  const auto path = encode_test_signal(test_temp_dir() / c.file, kSeconds, kRate, 2, c.args);
  auto source = open_source_audio(path, CancelFlag());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  const std::vector<float> whole = decode_whole(*source);
  ASSERT_GE(whole.size(), 2 * 50000u);
  // Later clip first, then an earlier one: every clip seeks for itself.
  for (uint64_t offset : {uint64_t(31234), uint64_t(7000), uint64_t(0)}) {
    // Average at the source rate gives one mono sample per frame, so the clip is compared with the
    // averaged frames of the whole decode, not with the stereo samples.
    auto clip = read_source_clip(*source, offset, 12345, kRate, ChannelPolicy::Average, false, CancelFlag());
    ASSERT_TRUE(clip.has_value()) << clip.error().to_string();
    const std::vector<float> expected =
        testing::average_channels(std::span(whole).subspan(offset * 2, 12345 * 2), 2);
    // Zero tolerance demands bit-identical output; only the AAC cases allow 1e-3, and even they
    // must compare all 12345 frames.
    if (c.clip_tolerance == 0) {
      EXPECT_EQ(clip->samples, expected) << "offset " << offset;
    } else {
      const auto same = match_at(clip->samples, expected, 1, 0);
      EXPECT_EQ(same.compared_frames, 12345u);
      EXPECT_LE(same.max_error, c.clip_tolerance) << "offset " << offset;
    }
  }
}

// Clips of the last half second (running past the end) and earlier, read on one source after
// a whole decode, first in the order given and then in the reverse order: each is the same
// frames as the whole decode, and one that runs past the end is shorter by what is missing.
struct ClipSpan {
  // First frame of the clip, in source frames.
  uint64_t offset;
  // Requested length in frames; it may run past the end of the decode.
  uint64_t length;
};
void expect_clips_match_the_whole_decode(SourceAudio& source, const std::vector<float>& whole,
                                         const std::vector<ClipSpan>& spans, double tolerance) {
  // The whole decode is interleaved stereo, so this is its length in frames.
  const uint64_t total = whole.size() / 2;
  std::vector<ClipSpan> order = spans;
  // Spans {A, B, C} are read as A, B, C, C, B, A, so every clip is read once after a later clip
  // and once after an earlier one.
  order.insert(order.end(), spans.rbegin(), spans.rend());
  for (const ClipSpan& span : order) {
    // An offset at or past the end has no frames to compare and would put the subspan below out of
    // range.
    ASSERT_LT(span.offset, total);
    auto clip = read_source_clip(source, span.offset, span.length, source.sample_rate(), ChannelPolicy::Stereo, false,
                                 CancelFlag());
    ASSERT_TRUE(clip.has_value()) << clip.error().to_string();
    // A clip that runs past the end is clipped to what remains: offset total − 500 with length
    // 1000 must return 500 frames.
    const uint64_t frames = std::min(span.length, total - span.offset);
    const auto expected = std::span(whole).subspan(span.offset * 2, frames * 2);
    // The size must be checked first, because std::equal with three iterators reads as many
    // expected samples as the clip holds.
    ASSERT_EQ(clip->samples.size(), frames * 2) << "offset " << span.offset;
    if (tolerance == 0) {
      EXPECT_TRUE(std::equal(clip->samples.begin(), clip->samples.end(), expected.begin())) << "offset " << span.offset;
    } else {
      // Within tolerance, lag 0 and two channels: the frames must be at the same positions, only
      // their values may differ slightly.
      EXPECT_LE(match_at(clip->samples, expected, 2, 0).max_error, tolerance) << "offset " << span.offset;
    }
  }
}

TEST_P(SourceAudioFormats, ClipsAtTheEndInEitherOrderAreTheSameFramesOfTheWholeDecode) {
  const FormatCase& c = GetParam();
  const auto path = encode_test_signal(test_temp_dir() / c.file, kSeconds, kRate, 2, c.args);
  auto source = open_source_audio(path, CancelFlag());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  // Everything the stream holds, past the stated count too (an AAC track's last frame may
  // carry more than the count).
  auto all = read_source_clip(*source, 0, source->frame_count() + kRate, kRate, ChannelPolicy::Stereo, false,
                              CancelFlag());
  // One second past the stated count is requested, so the read reaches the true end of the stream,
  // however many frames that turns out to be.
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  const std::vector<float>& whole = all->samples;
  const uint64_t total = whole.size() / 2;
  // The stream must give at least the stated count; it may give more.
  ASSERT_GE(total, source->frame_count());
  // At 44100 Hz these spans are the last 500 frames (requested as 1000), 11025 frames starting
  // 22050 before the end, and 2000 frames starting 44100 before the end.
  expect_clips_match_the_whole_decode(*source, whole,
                                      {{total - 500, 1000}, {total - kRate / 2, kRate / 4},
                                       {total - kRate, 2000}},
                                      c.clip_tolerance);
}

// The label becomes the suffix of each instance's name, e.g.
// Formats/SourceAudioFormats.DecodeTheSignalWithinTheCodecTolerance/wav_s16.
INSTANTIATE_TEST_SUITE_P(Formats, SourceAudioFormats, ::testing::ValuesIn(format_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// Twelve seconds of Ogg Vorbis: once its demuxer has read to the end, a seek must not leave
// it reading the last pages under the wrong times.
TEST(SourceAudio, OggVorbisClipsInAnyOrderAreTheSameFramesOfTheWholeDecode) {
  // 12 s at 44100 Hz is 529200 frames, and this count is 123 frames more.
  constexpr uint64_t kLongFrames = 529323;
  for (const char* bitrate : {"64k", "192k"}) {
    SCOPED_TRACE(bitrate);
    const auto path = encode_test_signal(test_temp_dir() / (std::string("long-") + bitrate + ".ogg"),
                                         double(kLongFrames) / kRate, kRate, 2, {"-c:a", "libvorbis", "-b:a", bitrate});
    auto source = open_source_audio(path, CancelFlag());
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    EXPECT_EQ(source->frame_count(), kLongFrames);
    const std::vector<float> whole = decode_whole(*source);
    ASSERT_EQ(whole.size(), 2 * kLongFrames);
    // These spans are: 500 frames past the end, 1000 frames ending 7000 before it, the last 22050
    // frames ending exactly at the end, and 4000 frames from frame 264661 in the middle. Zero
    // tolerance means every clip must be bit-identical to the whole decode.
    expect_clips_match_the_whole_decode(*source, whole,
                                        {{kLongFrames - 500, 1000}, {kLongFrames - 8000, 1000},
                                         {kLongFrames - kRate / 2, kRate / 2}, {kLongFrames / 2, 4000}},
                                        0);
  }
}

// Views a contiguous container's elements as raw bytes in host byte order; the view is valid only
// while `values` lives.
std::span<const uint8_t> bytes_of(const auto& values) {
  return std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(values[0]));
}

// Opens the file and reads its entire stated length at its own rate; an open failure is passed
// back as the result's error.
Result<SourceClip> whole_clip(const std::filesystem::path& path, ChannelPolicy policy, bool gain) {
  auto source = open_source_audio(path, CancelFlag());
  if (!source) return fail(source.error());
  return read_source_clip(*source, 0, source->frame_count(), source->sample_rate(), policy, gain, CancelFlag());
}

TEST(SourceAudio, SampleValuesFollowTheirFormats) {
  const auto dir = test_temp_dir();
  // Signed 16-bit PCM: s × 2^−15, and with the 16-bit gain × (1 + 2^−15) in WAVE only.
  const std::vector<int16_t> s16 = {-32768, -1, 0, 1, 12345, 32767};
  // Both files hold the same six samples as 8000 Hz mono: one as WAVE, one encoded to FLAC.
  const auto wav16 = testing::wrap_raw_audio(dir / "s16.wav", bytes_of(s16), "s16le", 8000, 1);
  const auto flac16 = testing::wrap_raw_audio(dir / "s16.flac", bytes_of(s16), "s16le", 8000, 1, {"-c:a", "flac"});
  std::vector<float> plain, lifted;
  for (int16_t v : s16) {
    plain.push_back(float(v) * 0x1p-15f);
    // 1.000030517578125 is exactly 1 + 2^−15, and a float holds it exactly, so the expected
    // products are the exact ones.
    lifted.push_back(float(v) * 0x1p-15f * 1.000030517578125f);
  }
  // The gain lifts only the WAVE file; for FLAC gain true must give the plain values.
  for (const auto& [path, gain, expected] :
       {std::tuple{wav16, false, plain}, std::tuple{wav16, true, lifted}, std::tuple{flac16, true, plain}}) {
    auto clip = whole_clip(path, ChannelPolicy::FirstChannel, gain);
    ASSERT_TRUE(clip.has_value()) << clip.error().to_string();
    EXPECT_EQ(clip->samples, expected) << path << " gain " << gain;
  }
  // −32768 × 2^−15 = −1, and the gain lifts that to −1.000030517578125, so with the gain a sample
  // can go beyond −1.
  EXPECT_EQ(whole_clip(wav16, ChannelPolicy::FirstChannel, true)->samples[0], -1.000030517578125f);

  // Unsigned 8-bit: u × 2^−7 − 1, so 128 is silence.
  const std::vector<uint8_t> u8 = {0, 1, 127, 128, 255};
  // Average over a single channel is the channel itself, and gain true must leave 8-bit samples
  // unscaled.
  auto clip8 = whole_clip(testing::wrap_raw_audio(dir / "u8.wav", u8, "u8", 8000, 1), ChannelPolicy::Average, true);
  ASSERT_TRUE(clip8.has_value());
  std::vector<float> expected8;
  for (uint8_t v : u8) expected8.push_back(float(v) * 0x1p-7f - 1.0f);
  EXPECT_EQ(clip8->samples, expected8);
  // 128 × 2^−7 − 1 = 0, so the middle code must be exact silence.
  EXPECT_EQ(clip8->samples[3], 0.0f);

  // 24-bit and 32-bit integers scale to the same full range.
  const std::vector<uint8_t> s24 = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00};  // −2^23, 2^23 − 1, 1
  auto clip24 = whole_clip(testing::wrap_raw_audio(dir / "s24.wav", s24, "s24le", 8000, 1), ChannelPolicy::Average,
                           false);
  ASSERT_TRUE(clip24.has_value());
  // −2^23 / 2^23 = −1, (2^23 − 1) / 2^23 is exact in a float, and 1 / 2^23 = 2^−23.
  EXPECT_EQ(clip24->samples, (std::vector<float>{-1.0f, float(8388607.0 / 8388608.0), 0x1p-23f}));
  const std::vector<int32_t> s32 = {std::numeric_limits<int32_t>::min(), 1, std::numeric_limits<int32_t>::max()};
  auto clip32 = whole_clip(testing::wrap_raw_audio(dir / "s32.wav", bytes_of(s32), "s32le", 8000, 1),
                           ChannelPolicy::Average, false);
  ASSERT_TRUE(clip32.has_value());
  // The top value, 1 − 2^−31, rounds to 1.0f, since floats just below 1 are 2^−24 apart.
  EXPECT_EQ(clip32->samples, (std::vector<float>{-1.0f, float(0x1p-31), float(2147483647.0 / 2147483648.0)}));
}

TEST(SourceAudio, ChannelPoliciesMixTheFrames) {
  const auto dir = test_temp_dir();
  // Three channels of float PCM, decoded exactly.
  const std::vector<float> three = test_signal(300, 8000, 3);
  // Float PCM is written without loss, so the policies below can be checked with exact equality.
  const auto path3 = testing::encode_audio(dir / "three.wav", three, 8000, 3, {"-c:a", "pcm_f32le"});
  auto average = whole_clip(path3, ChannelPolicy::Average, false);
  auto first = whole_clip(path3, ChannelPolicy::FirstChannel, false);
  auto stereo = whole_clip(path3, ChannelPolicy::Stereo, false);
  ASSERT_TRUE(average && first && stereo);
  EXPECT_EQ(average->samples, testing::average_channels(three, 3));
  EXPECT_EQ(first->samples, testing::first_channel(three, 3));
  std::vector<float> two;
  // Stereo from three channels keeps channels 0 and 1 of each frame and drops channel 2.
  for (size_t i = 0; i < 300; ++i) two.insert(two.end(), {three[i * 3], three[i * 3 + 1]});
  EXPECT_EQ(stereo->samples, two);
  // A mono source gives its channel twice for Stereo.
  const std::vector<float> mono = test_signal(300, 8000, 1);
  auto doubled = whole_clip(testing::encode_audio(dir / "mono.wav", mono, 8000, 1, {"-c:a", "pcm_f32le"}),
                            ChannelPolicy::Stereo, false);
  ASSERT_TRUE(doubled.has_value());
  std::vector<float> expected;
  // Each mono sample appears twice in the stereo output, as left and right.
  for (float v : mono) expected.insert(expected.end(), {v, v});
  EXPECT_EQ(doubled->samples, expected);
}

TEST(SourceAudio, ClipsAreResampledToTheCallersRate) {
  const std::vector<float> signal = test_signal(20000, 44100, 2);
  const auto path = testing::encode_audio(test_temp_dir() / "f32.wav", signal, 44100, 2, {"-c:a", "pcm_f32le"});
  auto source = open_source_audio(path, CancelFlag());
  ASSERT_TRUE(source.has_value());
  for (uint32_t rate : {48000u, 16000u, 8000u}) {
    // Frames 1000 to 16000 of the 44100 Hz stereo file, returned at `rate`.
    auto clip = read_source_clip(*source, 1000, 15000, rate, ChannelPolicy::Stereo, false, CancelFlag());
    ASSERT_TRUE(clip.has_value()) << clip.error().to_string();
    // Frames 1000 to 16000 of the stereo signal are interleaved samples 2000 to 32000. Exact
    // equality means the clip must match resampling just those frames with kProductSincParams,
    // sample for sample.
    auto expected = resample_interleaved(std::span(signal).subspan(2000, 30000), 2, 44100, rate, CancelFlag(),
                                         kProductSincParams);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(clip->samples, *expected) << rate;
  }
}

TEST(SourceAudio, ClipBoundsAndTheirChecks) {
  // One second of mono at 8000 Hz, so the file has 8000 frames.
  const std::vector<float> signal = test_signal(8000, 8000, 1);
  const auto path = testing::encode_audio(test_temp_dir() / "one.wav", signal, 8000, 1, {"-c:a", "pcm_f32le"});
  auto source = open_source_audio(path, CancelFlag());
  ASSERT_TRUE(source.has_value());
  CancelFlag stopped;
  // Cancelled before any read, so the case that uses it must fail without reading.
  stopped.request_cancel();
  struct Case {
    const char* label;
    uint64_t offset, length;
    uint32_t rate;
    const CancelFlag* cancel;
    const char* error;  // nullptr: the clip is read
    // Expected sample count of a successful clip; it is also used to locate the last sample to
    // compare.
    size_t samples;
  };
  // Never cancelled.
  const CancelFlag go;
  // At 8000 Hz, 180 s is 1,440,000 frames: one frame more is refused, exactly that many is allowed
  // and returns just the 8000 frames the file holds. Length 0 is refused with the same message.
  // Target rates from 8000 to 384000 Hz are accepted. An offset equal to the frame count is
  // refused, offset 7999 returns a single frame, and when both the length and the rate are wrong,
  // the length error is the one reported.
  const Case cases[] = {
      {"empty", 0, 0, 8000, &go, "Source clip exceeds bounded worker limit", 0},
      {"over 180 s", 0, 180 * 8000 + 1, 8000, &go, "Source clip exceeds bounded worker limit", 0},
      {"180 s past the end", 0, 180 * 8000, 8000, &go, nullptr, 8000},
      {"rate too low", 0, 100, 7999, &go, "Unsupported target sample rate", 0},
      {"rate too high", 0, 100, 384001, &go, "Unsupported target sample rate", 0},
      {"offset at the end", 8000, 1, 8000, &go, "Source offset exceeds selected audio", 0},
      {"last frame", 7999, 100, 8000, &go, nullptr, 1},
      {"cancelled", 0, 100, 8000, &stopped, "Cancelled.", 0},
      {"length checked before the rate", 0, 0, 7999, &go, "Source clip exceeds bounded worker limit", 0},
  };
  for (const Case& c : cases) {
    auto clip = read_source_clip(*source, c.offset, c.length, c.rate, ChannelPolicy::Average, false, *c.cancel);
    if (c.error) {
      ASSERT_FALSE(clip.has_value()) << c.label;
      EXPECT_EQ(clip.error().to_string(), c.error) << c.label;
    } else {
      ASSERT_TRUE(clip.has_value()) << c.label << ": " << clip.error().to_string();
      EXPECT_EQ(clip->samples.size(), c.samples) << c.label;
      // Mono averaged at the source rate is the signal itself, so the last sample must equal
      // signal[offset + samples − 1], e.g. signal[7999] for the last-frame case.
      EXPECT_EQ(clip->samples.back(), signal[c.offset + c.samples - 1]) << c.label;
    }
  }
}

TEST(SourceAudio, RateAndChannelLimits) {
  const auto dir = test_temp_dir();
  struct Case {
    uint32_t rate, channels;
    bool opens;
  };
  // 384000 Hz with 8 channels and 8000 Hz mono must open; 7999 Hz mono and 9 channels at 44100 Hz
  // must be refused with the same error.
  for (const Case& c : {Case{384000, 8, true}, Case{8000, 1, true}, Case{7999, 1, false}, Case{44100, 9, false}}) {
    // The name encodes the case, e.g. r44100c9.wav, so every case gets its own file.
    const auto path = testing::encode_audio(dir / ("r" + std::to_string(c.rate) + "c" + std::to_string(c.channels) + ".wav"),
                                            test_signal(500, c.rate, c.channels), c.rate, c.channels, {"-c:a", "pcm_s16le"});
    auto source = open_source_audio(path, CancelFlag());
    if (c.opens) {
      ASSERT_TRUE(source.has_value()) << c.rate << " " << source.error().to_string();
      EXPECT_EQ(source->sample_rate(), c.rate);
      EXPECT_EQ(source->channel_count(), c.channels);
      EXPECT_EQ(source->frame_count(), 500u);
    } else {
      ASSERT_FALSE(source.has_value()) << c.rate << " " << c.channels;
      EXPECT_EQ(source.error().to_string(), "Unsupported source rate/channel layout");
    }
  }
}

TEST(SourceAudio, FilesItCannotRead) {
  const auto dir = test_temp_dir();
  const auto wav = encode_test_signal(dir / "good.wav", 0.5, 8000, 1, {"-c:a", "pcm_s16le"});
  const std::string good = testing::read_file_bytes(wav);
  // Writes the bytes under `name` in the temp dir and returns the path, so a case can be built
  // inline.
  auto write = [&](const char* name, std::string_view bytes) {
    testing::write_file(dir / name, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return dir / name;
  };
  std::string garbage(4096, '\0');
  // 4096 bytes of a fixed arithmetic pattern, each byte below 251, so the test is the same on
  // every run.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 7919 + 13) % 251);
  const auto m4a = encode_test_signal(dir / "cut.m4a", 1.0, 44100, 2, {"-c:a", "aac"});
  // The first third of this AAC file is used as a cut-off MP4 below.
  const std::string m4a_bytes = testing::read_file_bytes(m4a);
  // A directory named like an audio file, so the open meets a directory rather than a missing
  // file.
  std::filesystem::create_directories(dir / "folder.wav");

  struct Case {
    const char* label;
    std::filesystem::path path;
    std::string error;  // empty: any error of the decoder
  };
  // The first two messages end with the system's text for the error. The "mp3 named wav" case
  // shows the container is recognised by its contents, not by its extension. The opus cases are in
  // containers that are otherwise read, so the error names the codec instead.
  const Case cases[] = {
      {"missing", dir / "missing.wav", "Cannot read selected audio file: No such file or directory"},
      {"folder", dir / "folder.wav", "Cannot read selected audio file: Is a directory"},
      {"empty", write("empty.wav", ""), ""},
      {"garbage", write("garbage.wav", garbage), ""},
      {"header only", write("header.wav", std::string_view(good).substr(0, 44)), ""},
      {"cut header", write("cuthead.wav", std::string_view(good).substr(0, 20)), ""},
      {"mp4 without its data", write("nodata.m4a", std::string_view(m4a_bytes).substr(0, m4a_bytes.size() / 3)), ""},
      {"mp3", encode_test_signal(dir / "tone.mp3", 0.5, 44100, 1, {"-c:a", "libmp3lame"}),
       "Unsupported audio container: mp3"},
      {"mp3 named wav", encode_test_signal(dir / "tone.mp3.wav", 0.5, 44100, 1, {"-c:a", "libmp3lame", "-f", "mp3"}),
       "Unsupported audio container: mp3"},
      {"opus in ogg", encode_test_signal(dir / "tone.opus", 0.5, 48000, 1, {"-c:a", "libopus"}),
       "Unsupported audio codec: opus"},
      {"opus in matroska", encode_test_signal(dir / "tone.mka", 0.5, 48000, 1, {"-c:a", "libopus"}),
       "Unsupported audio codec: opus"},
      {"mp3 in mp4", encode_test_signal(dir / "mp3.mp4", 0.5, 44100, 1, {"-c:a", "libmp3lame"}),
       "Unsupported audio codec: mp3"},
  };
  for (const Case& c : cases) {
    auto source = open_source_audio(c.path, CancelFlag());
    ASSERT_FALSE(source.has_value()) << c.label;
    if (!c.error.empty()) {
      EXPECT_EQ(source.error().to_string(), c.error) << c.label;
    }
    EXPECT_FALSE(source.error().to_string().empty()) << c.label;
  }
}

TEST(SourceAudio, DecodingErrorsOfTheStream) {
  const auto dir = test_temp_dir();
  // ADTS streams of two rates, one after the other.
  const auto a = encode_test_signal(dir / "a.aac", 0.5, 44100, 1, {"-c:a", "aac"});
  const auto b = encode_test_signal(dir / "b.aac", 0.5, 48000, 1, {"-c:a", "aac"});
  // Two ADTS streams, at 44100 and 48000 Hz, joined into one file.
  const std::string joined = testing::read_file_bytes(a) + testing::read_file_bytes(b);
  testing::write_file(dir / "joined.aac", std::span(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
  auto changing = open_source_audio(dir / "joined.aac", CancelFlag());
  // ADTS states no frame count, so the open decodes the whole stream (as the last test shows) and
  // meets the rate change there.
  ASSERT_FALSE(changing.has_value());
  EXPECT_EQ(changing.error().to_string(), "Source format changes during decode");

  // A NaN in the middle of float PCM: the open reads the first block only, the clip meets it.
  std::vector<float> signal = test_signal(8000, 8000, 1);
  // The NaN is at frame 6000, in the middle of the one-second mono signal.
  signal[6000] = std::numeric_limits<float>::quiet_NaN();
  const auto nan_wav = testing::encode_audio(dir / "nan.wav", signal, 8000, 1, {"-c:a", "pcm_f32le"});
  auto source = open_source_audio(nan_wav, CancelFlag());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  // Frames 0 to 5000 stop before frame 6000, so this clip must succeed.
  auto before = read_source_clip(*source, 0, 5000, 8000, ChannelPolicy::Average, false, CancelFlag());
  EXPECT_TRUE(before.has_value());
  // Frames 5000 to 7000 include frame 6000.
  auto across = read_source_clip(*source, 5000, 2000, 8000, ChannelPolicy::Average, false, CancelFlag());
  ASSERT_FALSE(across.has_value());
  EXPECT_EQ(across.error().to_string(), "Non-finite source samples");

  // A NaN in the very first block does not stop the open: only the clips that read it fail.
  std::vector<float> leading = test_signal(8000, 8000, 1);
  leading[0] = std::numeric_limits<float>::quiet_NaN();
  const auto leading_wav = testing::encode_audio(dir / "nan0.wav", leading, 8000, 1, {"-c:a", "pcm_f32le"});
  auto opened = open_source_audio(leading_wav, CancelFlag());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->frame_count(), 8000u);
  auto later = read_source_clip(*opened, 6000, 2000, 8000, ChannelPolicy::Average, false, CancelFlag());
  ASSERT_TRUE(later.has_value()) << later.error().to_string();
  // Frames 6000 to 8000 must be exactly the written values; the NaN at frame 0 has no effect on
  // them.
  EXPECT_EQ(later->samples, std::vector<float>(leading.begin() + 6000, leading.end()));
  // Frames 0 to 100 include the NaN at frame 0.
  auto first = read_source_clip(*opened, 0, 100, 8000, ChannelPolicy::Average, false, CancelFlag());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), "Non-finite source samples");
}

TEST(SourceAudio, FfmpegWritesNothingToTheStandardStreams) {
  const auto dir = test_temp_dir();
  std::vector<uint8_t> garbage(5000);
  // 5000 bytes of a fixed pattern, passed off as an ADTS file.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 31 + 7);
  testing::write_file(dir / "garbage.aac", garbage);
  const auto mp4 = encode_test_signal(dir / "cut.m4a", 1.0, 44100, 1, {"-c:a", "aac"});
  // The MP4 is cut to half its size, so its index may point past the data that remains.
  std::filesystem::resize_file(mp4, std::filesystem::file_size(mp4) / 2);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const auto& path : {dir / "garbage.aac", mp4}) {
    auto source = open_source_audio(path, CancelFlag());
    // A clip is read only from files that open; its result is discarded, since only the output on
    // stdout and stderr matters here. `{}` is a default-constructed, uncancelled flag.
    if (source) (void)read_source_clip(*source, 0, source->frame_count(), 44100, ChannelPolicy::Average, false, {});
  }
  // GetCaptured* ends the capture and returns what was written since Capture*; anything the
  // decoder printed would show up here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(SourceAudio, Id3TagsInFrontArePassedOver) {
  const auto dir = test_temp_dir();
  // An ID3v2.4 header announcing 100 bytes of padding.
  std::string tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 100};
  tag += std::string(100, '\0');
  const std::vector<float> signal = test_signal(6000, 44100, 1);
  // The same 6000-frame mono signal, once as FLAC and once as ADTS AAC.
  for (const char* name : {"tagged.flac", "tagged.aac"}) {
    const bool flac = std::string(name).ends_with("flac");
    const auto plain = testing::encode_audio(dir / (std::string("plain-") + name), signal, 44100, 1,
                                             {"-c:a", flac ? "flac" : "aac"});
    const std::string bytes = tag + testing::read_file_bytes(plain);
    testing::write_file(dir / name, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    auto tagged = whole_clip(dir / name, ChannelPolicy::Average, false);
    auto untagged = whole_clip(plain, ChannelPolicy::Average, false);
    ASSERT_TRUE(tagged.has_value()) << name << ": " << tagged.error().to_string();
    ASSERT_TRUE(untagged.has_value());
    // The tagged file must decode exactly like the untagged one, so the 110 bytes of tag in front
    // add and shift nothing.
    EXPECT_EQ(tagged->samples, untagged->samples) << name;
  }
}

TEST(SourceAudio, TimestampsToFrames) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    int64_t timestamp;
    TimeBase base;
    uint32_t rate;
    uint64_t frames;
  };
  const Case cases[] = {
      {44100, {1, 44100}, 44100, 44100},
      {1, {1, 3}, 2, 1},          // 2/3 of a frame rounds up
      {1, {1, 4}, 2, 1},          // half a frame rounds away from zero
      {3, {1, 4}, 2, 2},          // 1.5 frames
      {1, {1, 5}, 2, 0},          // 0.4 of a frame
      {7, {2, 1}, 48000, 672000},  // whole seconds
      {-5, {1, 44100}, 44100, 0},  // before the start
      {std::numeric_limits<int64_t>::max(), {1, 1}, 384000, kMax},
      {std::numeric_limits<int64_t>::max(), {1, 28224000}, 44100, 14411518807585587ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_to_frames(c.timestamp, c.base, c.rate), c.frames)
        << c.timestamp << " × " << c.base.numerator << "/" << c.base.denominator << " at " << c.rate;
  }
}

TEST(SourceAudio, ExtensionsOfPaths) {
  // The extension is the text after the last dot of the final path component, with its case kept.
  // A name that starts with its only dot has none, a trailing dot gives an empty string, and a dot
  // in a directory name does not count.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"song.mp3", "mp3"},   {"dir.v2/SONG.MP3", "MP3"}, {"song.mp3.wav", "wav"}, {".mp3", std::nullopt},
      {"song", std::nullopt}, {"song.", ""},             {"..mp3", "mp3"},         {"dir.mp3/song", std::nullopt},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(path_extension(path), extension) << path;
  // A path containing the byte 0xFF must give no extension.
  EXPECT_EQ(path_extension(std::string("bad\xff.mp3")), std::nullopt);
}

// A crafted WAVE header whose tag chunk claims 1.25 GiB: FFmpeg would reserve and clear
// that much before finding that the file ends; the allocation cap refuses it at once.
TEST(SourceAudio, ClaimedSizesDoNotReserveMemory) {
  // Four bytes, least significant first.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string bytes = "RIFF" + le32(0x7FFFFFF0) + "WAVE";
  bytes += "fmt " + le32(16) + std::string{1, 0, 1, 0} + le32(8000) + le32(16000) + std::string{2, 0, 16, 0};
  // After a 16-byte format chunk comes a LIST chunk whose INAM entry claims 0x50000000 bytes, 1.25
  // GiB, though only five bytes of text follow.
  bytes += "LIST" + le32(0x7FFFFFF0) + "INFO" + "INAM" + le32(0x50000000) + "title";
  const auto path = test_temp_dir() / "claims.wav";
  testing::write_file(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // ru_maxrss is the process's peak resident size, so the difference measures how far the two
  // opens raised the peak.
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  auto source = open_source_audio(path, CancelFlag());
  // The second opener is held to the same limit on the same file.
  auto system = open_mf_source(path, CancelFlag());
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_FALSE(source.has_value());
  EXPECT_FALSE(system.has_value());
  // ru_maxrss is in kilobytes, so the limit is 256 MiB of peak growth.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes";
}

TEST(SourceAudio, CancelledBeforeOpening) {
  const auto path = encode_test_signal(test_temp_dir() / "a.wav", 0.2, 8000, 1, {"-c:a", "pcm_s16le"});
  CancelFlag cancel;
  cancel.request_cancel();
  auto source = open_source_audio(path, cancel);
  ASSERT_FALSE(source.has_value());
  // A flag cancelled before the call must stop the open with this message.
  EXPECT_EQ(source.error().to_string(), "Cancelled.");
}

// Names that FFmpeg would take for a protocol or a list of files are plain file names here:
// the file of that name is read, and nothing else.
TEST(SourceAudio, PathsThatLookLikeUrlsAreFileNames) {
  const auto dir = test_temp_dir();
  const std::vector<float> signal = test_signal(4000, 8000, 1);
  testing::encode_audio(dir / "a.wav", signal, 8000, 1, {"-c:a", "pcm_f32le"});
  // b.wav has 9000 frames; a read of it, or of a.wav followed by b.wav, would not give the 4000
  // frames checked below.
  testing::encode_audio(dir / "b.wav", test_signal(9000, 8000, 1), 8000, 1, {"-c:a", "pcm_f32le"});
  const std::vector<std::string> names = {"concat:a.wav|b.wav", "http://127.0.0.1:9/a.wav", "pipe:0", "file:a.wav",
                                          "subfile,,start,0,end,100,,:a.wav"};
  const auto cwd = std::filesystem::current_path();
  // Relative names resolve inside the temp dir from here on; the old directory is restored at the
  // end.
  std::filesystem::current_path(dir);
  for (const std::string& name : names) {
    // Not there yet: no such file, whatever FFmpeg would make of the name.
    auto missing = open_source_audio(name, CancelFlag());
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error().to_string(), "Cannot read selected audio file: No such file or directory") << name;
    // Then the file of that very name.
    std::filesystem::create_directories(std::filesystem::path(name).parent_path().empty()
                                            ? std::filesystem::path(".")
                                            : std::filesystem::path(name).parent_path());
    std::filesystem::copy_file("a.wav", name);
    auto source = open_source_audio(name, CancelFlag());
    ASSERT_TRUE(source.has_value()) << name << ": " << source.error().to_string();
    // 4000 frames shows it was a.wav's copy that was read, not b.wav (9000 frames) and not a.wav
    // followed by b.wav (13000 frames).
    EXPECT_EQ(source->frame_count(), 4000u) << name;
    auto clip = read_source_clip(*source, 0, 4000, 8000, ChannelPolicy::Average, false, CancelFlag());
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->samples, signal) << name;
  }
  std::filesystem::current_path(cwd);
}

TEST(SourceAudio, FrameCountsOfContainersThatStateNone) {
  // Matroska and ADTS carry no frame count: the whole file is decoded to count it, and the
  // count is where the decoded blocks end.
  const auto dir = test_temp_dir();
  for (const char* name : {"count.mka", "count.aac"}) {
    // 0.7 s at 44100 Hz, as FLAC in Matroska or as ADTS AAC.
    const auto path = encode_test_signal(dir / name, 0.7, 44100, 1, {"-c:a", std::string(name).ends_with("aac") ? "aac" : "flac"});
    auto source = open_source_audio(path, CancelFlag());
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    // The 180 s limit, 7,938,000 frames, so the clip runs to wherever the decode ends.
    auto clip = read_source_clip(*source, 0, 180 * 44100, 44100, ChannelPolicy::Average, false, CancelFlag());
    ASSERT_TRUE(clip.has_value());
    // In mono, one sample is one frame, so the stated count must equal the number of frames
    // decoded.
    EXPECT_EQ(source->frame_count(), clip->samples.size()) << name;
  }
}


}  // namespace
}  // namespace tamberlin
