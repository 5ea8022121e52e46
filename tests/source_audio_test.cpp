// The portable decoder against files that ffmpeg writes from a known signal.
#include "engine/track/source_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "dsp/resample.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

using testing::encode_test_signal;
using testing::match_at;
using testing::test_signal;
using testing::test_temp_dir;

constexpr uint32_t kRate = 44100;
constexpr double kSeconds = 1.5;
constexpr uint64_t kFrames = 66150;

struct FormatCase {
  const char* label;
  const char* file;
  std::vector<std::string> args;
  double max_error;  // lossless: the quantisation step; lossy: a bound on any sample
  double rms_error;
  bool states_count;  // the container states the frame count exactly
  bool gapless;       // the container carries the encoder delay, so nothing is shifted
};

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
      {"aac_m4a", "aac.m4a", {"-c:a", "aac", "-b:a", "256k"}, 0.1, 0.01, true, true},
      {"aac_adts", "adts.aac", {"-c:a", "aac", "-b:a", "256k", "-f", "adts"}, 0.1, 0.01, false, false},
      {"vorbis_ogg", "vorbis.ogg", {"-c:a", "libvorbis", "-q:a", "8"}, 0.1, 0.01, true, true},
      {"flac_mkv", "flac.mkv", {"-c:a", "flac"}, 0x1p-15, 2e-5, false, true},
      {"vorbis_webm", "vorbis.webm", {"-c:a", "libvorbis", "-q:a", "8"}, 0.1, 0.01, false, false},
  };
  return cases;
}

// The whole track through clips, as interleaved stereo at the source rate.
std::vector<float> decode_whole(SourceAudio& source) {
  auto clip = read_source_clip(source, 0, source.frame_count(), source.sample_rate(), ChannelPolicy::Stereo, false,
                               CancelFlag());
  EXPECT_TRUE(clip.has_value()) << (clip ? "" : clip.error().to_string());
  return clip ? clip->samples : std::vector<float>{};
}

class SourceAudioFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SourceAudioFormats, DecodeTheSignalWithinTheCodecTolerance) {
  const FormatCase& c = GetParam();
  const auto path = encode_test_signal(test_temp_dir() / c.file, kSeconds, kRate, 2, c.args);
  auto source = open_source_audio(path, CancelFlag());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->sample_rate(), kRate);
  EXPECT_EQ(source->channel_count(), 2u);
  if (c.states_count) {
    EXPECT_EQ(source->frame_count(), kFrames);
  }

  const std::vector<float> decoded = decode_whole(*source);
  // Every frame the count promises is decoded, and a counted length is exactly the decoded one.
  EXPECT_EQ(decoded.size() / 2, c.states_count && c.gapless ? kFrames : source->frame_count());
  const std::vector<float> signal = test_signal(kFrames, kRate, 2);
  const auto match = c.gapless ? match_at(decoded, signal, 2, 0)
                               : testing::best_alignment(decoded, signal, 2, 0, 4096);
  EXPECT_LE(match.max_error, c.max_error) << "lag " << match.lag << " at frame " << match.max_error_frame;
  EXPECT_LE(match.rms_error, c.rms_error) << "lag " << match.lag;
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
    auto clip = read_source_clip(*source, offset, 12345, kRate, ChannelPolicy::Average, false, CancelFlag());
    ASSERT_TRUE(clip.has_value()) << clip.error().to_string();
    const std::vector<float> expected =
        testing::average_channels(std::span(whole).subspan(offset * 2, 12345 * 2), 2);
    EXPECT_EQ(clip->samples, expected) << "offset " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SourceAudioFormats, ::testing::ValuesIn(format_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tamberlin
