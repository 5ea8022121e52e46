// Audio files made at test time: a known generated signal, encoded by the `ffmpeg`
// command into any container and codec it writes, and the comparisons that check a
// decoder's output against that signal within a codec's tolerance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tamberlin::testing {

// The known signal, interleaved F32 in −0.6..0.6: per channel two sines of its own
// frequencies under a slow swell, so that every channel and every second differ, faded in
// over its first 50 ms.
std::vector<float> test_signal(uint64_t frames, uint32_t rate, uint32_t channels);

// Runs a program found on PATH with these arguments (no shell); returns its exit status,
// or −1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

// Writes `samples` (interleaved F32 at `rate`) through `ffmpeg` to `out`, with
// `output_args` choosing the codec and its options (for example {"-c:a", "aac"}).
// Fails the running test when ffmpeg fails. Returns `out`.
std::filesystem::path encode_audio(const std::filesystem::path& out, std::span<const float> samples, uint32_t rate,
                                   uint32_t channels, const std::vector<std::string>& output_args);
// The test signal of `seconds`, encoded as above.
std::filesystem::path encode_test_signal(const std::filesystem::path& out, double seconds, uint32_t rate,
                                         uint32_t channels, const std::vector<std::string>& output_args);

// Puts raw sample bytes of an FFmpeg raw format (for example "s16le", "u8", "f32le") into a
// container without converting them (the codec is copied unless `output_args` says otherwise).
std::filesystem::path wrap_raw_audio(const std::filesystem::path& out, std::span<const uint8_t> bytes,
                                     const std::string& raw_format, uint32_t rate, uint32_t channels,
                                     const std::vector<std::string>& output_args = {"-c:a", "copy"});

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// How a decoded buffer matches a reference: the lag (decoded frame = reference frame + lag)
// with the smallest mean square error over their overlap, and the errors at that lag.
struct SignalMatch {
  int64_t lag = 0;
  double rms_error = 0;
  double max_error = 0;
  int64_t max_error_frame = 0;  // the reference frame where the largest error is
  uint64_t compared_frames = 0;
};
SignalMatch best_alignment(std::span<const float> decoded, std::span<const float> reference, uint32_t channels,
                           int64_t min_lag, int64_t max_lag);
// The match at one lag.
SignalMatch match_at(std::span<const float> decoded, std::span<const float> reference, uint32_t channels,
                     int64_t lag);

// The mean of the channels of each frame (summed from −0.0 in channel order) and the first
// channel alone.
std::vector<float> average_channels(std::span<const float> interleaved, uint32_t channels);
std::vector<float> first_channel(std::span<const float> interleaved, uint32_t channels);

}  // namespace tamberlin::testing
