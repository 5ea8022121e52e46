// The analysis windows of a track: the plan, the path each kind of file takes, the windows
// against the resampled signal, and the two errors every failure becomes.
#include "engine/track/analysis_windows.h"

#include <gtest/gtest.h>

#include "dsp/resample.h"
#include "engine/track/mf_audio_source.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

using testing::test_signal;
using testing::test_temp_dir;

// Every failed read in these tests must equal one of these two errors, code and text alike.
const TrackError kUnreadable{TrackErrorCode::AudioDecode, "Couldn\u2019t read this audio file."};
const TrackError kCancelled{TrackErrorCode::Cancelled, "Cancelled."};

// Only the path varies between requests.
TrackRequest request_for(const std::filesystem::path& path) {
  return new_track_request(7, path, TempoOperation{});
}

// The window the reader should make of `mono` samples at `rate`: the model resampler's
// output, cut or padded to 160,000 samples.
std::vector<float> expected_window(std::span<const float> mono, uint32_t rate) {
  // A fresh flag, so the reference resampling is never cancelled; a failure fails the test and
  // yields an all-zero window.
  auto resampled = resample_model_sinc_cancellable(mono, 1, rate, 16000, CancelFlag());
  EXPECT_TRUE(resampled.has_value());
  std::vector<float> window = resampled.value_or(std::vector<float>{});
  // 160,000 samples is 10 s at 16 kHz.
  window.resize(160000, 0.0f);
  return window;
}

// The system media layer with its source readers counted.
struct CountingMedia final : platform::MediaSystem {
  // Every call is forwarded to the real system media layer.
  platform::MediaSystem& real = platform::system_media();
  int readers = 0;
  std::function<void()> on_reader;
  bool load_library(std::string_view name) override { return real.load_library(name); }
  void free_library(std::string_view name) override { real.free_library(name); }
  bool has_function(std::string_view library, std::string_view function) override {
    return real.has_function(library, function);
  }
  int32_t co_initialize_multithreaded() override { return real.co_initialize_multithreaded(); }
  void co_uninitialize() override { real.co_uninitialize(); }
  int32_t startup() override { return real.startup(); }
  int32_t shutdown() override { return real.shutdown(); }
  // Counts each reader and runs the hook before the real reader is made, so a test can act in the
  // middle of a read.
  Result<std::unique_ptr<platform::MediaSourceReader>> create_source_reader(int fd, std::string_view extension) override {
    ++readers;
    if (on_reader) on_reader();
    return real.create_source_reader(fd, extension);
  }
};

TEST(AnalysisWindows, PlanTable) {
  struct Case {
    uint64_t frames;
    uint32_t rate;
    std::vector<uint64_t> starts;
  };
  // Up to five 10 s windows tile from frame 0, the last one possibly partial: 441001 frames give
  // starts 0 and 441000, and 1440007 frames at 48000 give four. Past that, five windows spread so
  // the last ends on the final frame: 7938000 frames give a last start of 7938000 − 441000 =
  // 7497000 and a step of 7497000 / 4 = 1874250, and 2205001 frames give 1764001 / 4 = 441000.25
  // per step, rounded to 882001 and 1323001.
  const Case cases[] = {
      {1, 44100, {0}},
      {441000, 44100, {0}},
      {441001, 44100, {0, 441000}},
      {1440007, 48000, {0, 480000, 960000, 1440000}},
      {2205000, 44100, {0, 441000, 882000, 1323000, 1764000}},
      {2205001, 44100, {0, 441000, 882001, 1323001, 1764001}},
      {7938000, 44100, {0, 1874250, 3748500, 5622750, 7497000}},
  };
  for (const Case& c : cases) {
    auto plan = plan_analysis_windows(c.frames, c.rate);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, c.starts) << c.frames << " frames at " << c.rate;
  }
  // Zero frames or a zero rate is an error, not an empty plan.
  for (auto [frames, rate] : {std::pair<uint64_t, uint32_t>{0, 44100}, {44100, 0}}) {
    auto plan = plan_analysis_windows(frames, rate);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().to_string(), "Empty source audio");
  }
}

TEST(AnalysisWindows, ExactTenSecondsAndOneFrameMore) {
  for (uint64_t frames : {uint64_t(441000), uint64_t(441001)}) {
    const std::vector<float> signal = test_signal(frames, 44100, 2);
    const auto path = testing::encode_audio(test_temp_dir() / ("t" + std::to_string(frames) + ".wav"), signal, 44100,
                                            2, {"-c:a", "pcm_f32le"});
    for (ChannelPolicy policy : {ChannelPolicy::Average, ChannelPolicy::FirstChannel}) {
      auto windows = read_track_model_windows(request_for(path), policy, CancelFlag());
      ASSERT_TRUE(windows.has_value()) << track_error_debug_text(windows.error());
      // The duration is exactly frames / rate, with no rounding.
      EXPECT_EQ(windows->duration, double(frames) / 44100.0);
      const std::vector<float> mono = policy == ChannelPolicy::Average ? testing::average_channels(signal, 2)
                                                                       : testing::first_channel(signal, 2);
      // 441000 frames fit one window; 441001 frames need a second.
      ASSERT_EQ(windows->windows.size(), frames == 441000 ? 1u : 2u);
      // Only the first 441000 mono frames feed the first window.
      EXPECT_EQ(windows->windows[0], expected_window(std::span(mono).first(441000), 44100));
      // One source frame resamples to no output frame: the second window is silence.
      if (frames == 441001) {
        EXPECT_EQ(windows->windows[1], std::vector<float>(160000, 0.0f));
      }
    }
  }
}

TEST(AnalysisWindows, SpreadWindowsOfALongTrack) {
  // 61 s at 8 kHz: five windows from the first frame to the last.
  const uint64_t frames = 61 * 8000;
  // 488000 frames would need seven 10 s windows, so the plan spreads five instead.
  const std::vector<float> signal = test_signal(frames, 8000, 1);
  const auto path = testing::encode_audio(test_temp_dir() / "long.flac", signal, 8000, 1,
                                          {"-c:a", "flac", "-sample_fmt", "s32"});
  auto windows = read_track_model_windows(request_for(path), ChannelPolicy::FirstChannel, CancelFlag());
  ASSERT_TRUE(windows.has_value()) << track_error_debug_text(windows.error());
  // The test's own plan gives the start of each expected window.
  auto plan = plan_analysis_windows(frames, 8000);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(windows->windows.size(), 5u);
  // 24-bit FLAC holds the signal to within 2^−23.
  for (size_t i = 0; i < 5; ++i) {
    // 80000 frames are 10 s at 8 kHz.
    const auto expected = expected_window(std::span(signal).subspan((*plan)[i], 80000), 8000);
    const auto match = testing::match_at(windows->windows[i], expected, 1, 0);
    EXPECT_LE(match.max_error, 1e-6) << "window " << i;
  }
}

TEST(AnalysisWindows, EveryWindowHas160000Samples) {
  for (uint32_t rate : {8000u, 16000u, 22050u, 48000u, 96000u}) {
    // Three seconds at each rate give one window, padded with zeros to 160000 samples.
    const std::vector<float> signal = test_signal(rate * 3, rate, 1);
    const auto path = testing::encode_audio(test_temp_dir() / ("r" + std::to_string(rate) + ".wav"), signal, rate, 1,
                                            {"-c:a", "pcm_f32le"});
    auto windows = read_track_model_windows(request_for(path), ChannelPolicy::Average, CancelFlag());
    ASSERT_TRUE(windows.has_value()) << rate;
    ASSERT_EQ(windows->windows.size(), 1u);
    // Must equal the reference bit for bit at every rate.
    EXPECT_EQ(windows->windows[0], expected_window(signal, rate)) << rate;
    EXPECT_EQ(windows->duration, 3.0);
  }
}

TEST(AnalysisWindows, EachKindOfFileTakesItsPath) {
  const auto dir = test_temp_dir();
  const auto mp3 = testing::encode_test_signal(dir / "tone.mp3", 3.0, 44100, 2, {"-c:a", "libmp3lame"});
  const auto wav_bytes = testing::read_file_bytes(
      testing::encode_test_signal(dir / "tone.wav", 3.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  const auto mp3_bytes = testing::read_file_bytes(mp3);
  // Writes the bytes under a new name in the same folder and returns that path.
  auto copy = [&](const std::string& bytes, const char* name) {
    testing::write_file(dir / name, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return dir / name;
  };
  struct Case {
    const char* label;
    std::filesystem::path path;
    int system_readers;  // sources opened through the system media layer
    bool reads;
  };
  // The rows show that mp3 and AAC names go to the system media layer whatever the case of the
  // extension or the encoding of the rest of the name, and that FLAC and Vorbis never do. The last
  // extension decides: mp3 bytes named .wav fail, and wave bytes named .mp3.wav are read. A name
  // that is only ".mp3" makes no system reader and fails.
  const Case cases[] = {
      {"mp3", mp3, 1, true},
      {"MP3 in capitals", copy(mp3_bytes, "TONE.MP3"), 1, true},
      {"Mp3 mixed", copy(mp3_bytes, "tone.Mp3"), 1, true},
      {"mp3 whose name is not UTF-8", copy(mp3_bytes, "caf\xe9.mp3"), 1, true},
      {"a name that is only .mp3", copy(mp3_bytes, ".mp3"), 0, false},
      {"mp3 data named .wav", copy(mp3_bytes, "tone.mp3.wav"), 0, false},
      {"wave named .mp3.wav", copy(wav_bytes, "wave.mp3.wav"), 0, true},
      {"AAC in MP4", testing::encode_test_signal(dir / "aac.m4a", 3.0, 44100, 2, {"-c:a", "aac"}), 1, true},
      {"AAC in ADTS", testing::encode_test_signal(dir / "aac.aac", 3.0, 44100, 2, {"-c:a", "aac"}), 1, true},
      {"FLAC", testing::encode_test_signal(dir / "tone.flac", 3.0, 44100, 2, {"-c:a", "flac"}), 0, true},
      {"Vorbis", testing::encode_test_signal(dir / "tone.ogg", 3.0, 44100, 2, {"-c:a", "libvorbis"}), 0, true},
  };
  for (const Case& c : cases) {
    // A new counter for each row, so each count starts at zero.
    CountingMedia media;
    auto windows = read_track_model_windows(request_for(c.path), ChannelPolicy::Average, CancelFlag(), media);
    // Checked before success, so the failing rows also show whether the system layer was tried.
    EXPECT_EQ(media.readers, c.system_readers) << c.label;
    ASSERT_EQ(windows.has_value(), c.reads) << c.label;
    if (!c.reads) {
      // Every unreadable case must come back as the single user error, not a decoder detail.
      EXPECT_EQ(windows.error(), kUnreadable) << c.label;
      continue;
    }
    ASSERT_EQ(windows->windows.size(), 1u) << c.label;
    EXPECT_EQ(windows->windows[0].size(), 160000u);
    // A range rather than 3.0, since the encoded files need not decode to exactly 3 s.
    EXPECT_GE(windows->duration, 3.0) << c.label;
    EXPECT_LT(windows->duration, 3.1) << c.label;
    if (c.system_readers) {
      // The system decoders' part, resampled by the model resampler.
      auto source = open_mf_source(c.path, CancelFlag());
      ASSERT_TRUE(source.has_value());
      // Decodes every frame of the system source, the whole file, for the reference.
      auto part = decode_mf_part(*source, 0, source->frame_count(), ChannelPolicy::Average, CancelFlag());
      ASSERT_TRUE(part.has_value());
      // The expected window assumes the decoded part is at 44100 Hz, the rate it was encoded at.
      EXPECT_EQ(windows->windows[0], expected_window(*part, 44100)) << c.label;
      EXPECT_EQ(windows->duration, source->duration()) << c.label;
    }
  }
}

TEST(AnalysisWindows, FailuresBecomeTheTwoUserErrors) {
  const auto dir = test_temp_dir();
  const auto wav = testing::encode_test_signal(dir / "tone.wav", 1.0, 8000, 2, {"-c:a", "pcm_s16le"});
  const auto mp3 = testing::encode_test_signal(dir / "tone.mp3", 1.0, 44100, 2, {"-c:a", "libmp3lame"});
  testing::write_file(dir / "garbage.mp3", std::vector<uint8_t>(3000, 0x41));
  testing::write_file(dir / "garbage.flac", std::vector<uint8_t>(3000, 0x41));

  // Stereo makes no mono window on the portable path; the system path takes channel 0.
  auto stereo = read_track_model_windows(request_for(wav), ChannelPolicy::Stereo, CancelFlag());
  ASSERT_FALSE(stereo.has_value());
  EXPECT_EQ(stereo.error(), kUnreadable);
  auto stereo_mp3 = read_track_model_windows(request_for(mp3), ChannelPolicy::Stereo, CancelFlag());
  auto first_mp3 = read_track_model_windows(request_for(mp3), ChannelPolicy::FirstChannel, CancelFlag());
  ASSERT_TRUE(stereo_mp3.has_value() && first_mp3.has_value());
  EXPECT_EQ(stereo_mp3->windows, first_mp3->windows);

  // Missing and garbage files fail the same way on the portable and the system path, whatever the
  // extension.
  for (const auto& path : {dir / "missing.wav", dir / "missing.mp3", dir / "garbage.mp3", dir / "garbage.flac"}) {
    auto windows = read_track_model_windows(request_for(path), ChannelPolicy::Average, CancelFlag());
    ASSERT_FALSE(windows.has_value()) << path;
    EXPECT_EQ(windows.error(), kUnreadable) << path;
    auto system = read_track_windows_mf(request_for(path), ChannelPolicy::Average, CancelFlag());
    ASSERT_FALSE(system.has_value()) << path;
    EXPECT_EQ(system.error(), kUnreadable) << path;
  }

  // Cancelled on entry, or set while a read fails: "Cancelled." either way.
  CancelFlag cancel;
  // Set before the call, so every read is cancelled on entry, even the read of a missing file.
  cancel.request_cancel();
  for (const auto& path : {wav, mp3, dir / "missing.wav"}) {
    auto windows = read_track_model_windows(request_for(path), ChannelPolicy::Average, cancel);
    ASSERT_FALSE(windows.has_value());
    EXPECT_EQ(windows.error(), kCancelled) << path;
    // audio_read_error maps a set flag to Cancelled and, below, a clear one to the unreadable
    // error.
    EXPECT_EQ(audio_read_error(cancel), kCancelled);
  }
  EXPECT_EQ(audio_read_error(CancelFlag()), kUnreadable);
  CancelFlag later;
  CountingMedia media;
  // The flag is set as the system reader is created, in the middle of the mp3 read.
  media.on_reader = [&later] { later.request_cancel(); };
  auto stopped = read_track_model_windows(request_for(mp3), ChannelPolicy::Average, later, media);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), kCancelled);
}

TEST(AnalysisWindows, TheSystemPathReadsAnyFile) {
  // The verification controls read every kind of file through the system decoders.
  const std::vector<float> signal = test_signal(3 * 22050, 22050, 1);
  const auto path = testing::encode_audio(test_temp_dir() / "tone.flac", signal, 22050, 1,
                                          {"-c:a", "flac", "-sample_fmt", "s32"});
  auto system = read_track_windows_mf(request_for(path), ChannelPolicy::Average, CancelFlag());
  auto portable = read_track_model_windows(request_for(path), ChannelPolicy::Average, CancelFlag());
  ASSERT_TRUE(system.has_value() && portable.has_value());
  EXPECT_EQ(system->duration, portable->duration);
  ASSERT_EQ(system->windows.size(), 1u);
  const auto match = testing::match_at(system->windows[0], expected_window(signal, 22050), 1, 0);
  EXPECT_LE(match.max_error, 1e-6);
  // Both paths must give the same windows bit for bit, not just within the tolerance.
  EXPECT_EQ(system->windows, portable->windows);
}

}  // namespace
}  // namespace tamberlin
