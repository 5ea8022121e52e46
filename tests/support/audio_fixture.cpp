/*
 * Builds deterministic test audio, encodes it through ffmpeg, and measures how closely decoded
 * audio matches the reference. test_signal produces interleaved float frames; encode_test_signal
 * and encode_audio pass them as raw f32le to wrap_raw_audio, which runs ffmpeg to write the
 * requested file. best_alignment searches a range of lags on a window in the middle of the signal,
 * then hands the winning lag to match_at, which scores the whole overlap. average_channels and
 * first_channel reduce interleaved data to a single channel.
 */
#include "tests/support/audio_fixture.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

// Passed to posix_spawnp, so ffmpeg inherits the test's environment, including PATH.
extern char** environ;

namespace tamberlin::testing {

// The output is interleaved, frames * channels samples long.
std::vector<float> test_signal(uint64_t frames, uint32_t rate, uint32_t channels) {
  std::vector<float> out(frames * channels);
  const double two_pi = 6.283185307179586;
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    // A 50 ms fade-in spares lossy encoders the click of a sudden start.
    const double fade = t < 0.05 ? 0.5 - 0.5 * std::cos(two_pi * 10.0 * t) : 1.0;
    // At t = 0.05 the fade term is 0.5 - 0.5·cos(π) = 1, so it joins the full level with no step.
    // The swell moves the level between 0.5 and 1 at 0.37 Hz, and with partials of 0.45 and 0.3,
    // |sample| never exceeds 0.75.
    const double swell = fade * (0.75 + 0.25 * std::sin(two_pi * 0.37 * t));
    for (uint32_t c = 0; c < channels; ++c) {
      // Each channel gets its own frequency pair: channel 0 uses 220 and 1375 Hz, and channel 1
      // uses 330 and 1615 Hz plus a phase offset of 1 on the high partial. Swapped channels
      // therefore show up as error.
      const double low = 220.0 + 110.0 * c;
      const double high = 1375.0 + 240.0 * c;
      out[i * channels + c] = float(swell * (0.45 * std::sin(two_pi * low * t) + 0.3 * std::sin(two_pi * high * t + c)));
    }
  }
  return out;
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The const_cast only satisfies posix_spawnp's char* argv type; the strings in argv outlive the
  // call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0]; a spawn failure returns -1.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A wait failure or a child killed by a signal also gives -1, so callers compare the result with
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // Parent folders are created first, so the file can be opened at a new path.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A fatal assertion in this void helper returns only from the helper; the caller keeps running.
  ASSERT_TRUE(out.good()) << path;
}

std::filesystem::path wrap_raw_audio(const std::filesystem::path& out, std::span<const uint8_t> bytes,
                                     const std::string& raw_format, uint32_t rate, uint32_t channels,
                                     const std::vector<std::string>& output_args) {
  // The raw bytes go beside out with a ".raw" suffix and are removed once ffmpeg has run.
  const std::filesystem::path raw = out.string() + ".raw";
  write_file(raw, bytes);
  // Raw input carries no header, so -f, -ar and -ac must come before -i. output_args go after the
  // input and before the output path.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f",     raw_format, "-ar",          std::to_string(rate),
                                   "-ac",    std::to_string(channels),   "-i", raw.string()};
  argv.insert(argv.end(), output_args.begin(), output_args.end());
  argv.push_back(out.string());
  // EXPECT rather than ASSERT, so out is returned even when ffmpeg fails.
  EXPECT_EQ(run_program(argv), 0) << "ffmpeg could not write " << out;
  std::filesystem::remove(raw);
  return out;
}

std::filesystem::path encode_audio(const std::filesystem::path& out, std::span<const float> samples, uint32_t rate,
                                   uint32_t channels, const std::vector<std::string>& output_args) {
  // The floats' memory is passed as it is and labelled f32le, which matches only on a
  // little-endian host.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float));
  return wrap_raw_audio(out, bytes, "f32le", rate, channels, output_args);
}

std::filesystem::path encode_test_signal(const std::filesystem::path& out, double seconds, uint32_t rate,
                                         uint32_t channels, const std::vector<std::string>& output_args) {
  // The frame count is rounded: 0.5 s at 44100 Hz gives 22050 frames.
  const std::vector<float> signal = test_signal(uint64_t(std::llround(seconds * rate)), rate, channels);
  return encode_audio(out, signal, rate, channels, output_args);
}

SignalMatch match_at(std::span<const float> decoded, std::span<const float> reference, uint32_t channels,
                     int64_t lag) {
  SignalMatch match;
  match.lag = lag;
  // A trailing partial frame is ignored.
  const int64_t decoded_frames = int64_t(decoded.size() / channels);
  const int64_t reference_frames = int64_t(reference.size() / channels);
  double squares = 0;
  // Reference frame r is paired with decoded frame r + lag. Starting at max(0, -lag) keeps the
  // decoded index non-negative: lag -3 starts at r = 3, against decoded frame 0.
  for (int64_t r = std::max<int64_t>(0, -lag); r < reference_frames && r + lag < decoded_frames; ++r) {
    for (uint32_t c = 0; c < channels; ++c) {
      const double error = double(decoded[size_t((r + lag) * channels + c)]) - reference[size_t(r * channels + c)];
      squares += error * error;
      if (std::abs(error) > match.max_error) {
        match.max_error = std::abs(error);
        // Recorded as a reference frame index, not a decoded one.
        match.max_error_frame = r;
      }
    }
    ++match.compared_frames;
  }
  // The RMS is taken over every compared sample. No overlap gives infinity, so such a lag never
  // passes an error threshold.
  match.rms_error = match.compared_frames ? std::sqrt(squares / double(match.compared_frames * channels))
                                          : std::numeric_limits<double>::infinity();
  return match;
}

SignalMatch best_alignment(std::span<const float> decoded, std::span<const float> reference, uint32_t channels,
                           int64_t min_lag, int64_t max_lag) {
  // The lag is found on a stretch of 4096 reference frames away from the edges, then the
  // whole overlap is compared at that lag.
  const int64_t reference_frames = int64_t(reference.size() / channels);
  const int64_t decoded_frames = int64_t(decoded.size() / channels);
  // Example: min_lag -100 gives from = 2148 and, when the reference is long enough, to = 6244.
  const int64_t from = std::max<int64_t>(0, -min_lag) + 2048;
  const int64_t to = std::min<int64_t>(reference_frames, from + 4096);
  int64_t best_lag = min_lag;
  double best_squares = std::numeric_limits<double>::infinity();
  for (int64_t lag = min_lag; lag <= max_lag; ++lag) {
    double squares = 0;
    for (int64_t r = from; r < to; ++r) {
      // A lag whose window runs past either end of decoded scores infinity; if every lag does,
      // best_lag stays at min_lag.
      if (r + lag < 0 || r + lag >= decoded_frames) {
        squares = std::numeric_limits<double>::infinity();
        break;
      }
      for (uint32_t c = 0; c < channels; ++c) {
        const double e = double(decoded[size_t((r + lag) * channels + c)]) - reference[size_t(r * channels + c)];
        squares += e * e;
      }
    }
    // The strict comparison keeps the smallest lag on ties.
    if (squares < best_squares) {
      best_squares = squares;
      best_lag = lag;
    }
  }
  // The final score covers the whole overlap, not just the search window.
  return match_at(decoded, reference, channels, best_lag);
}

std::vector<float> average_channels(std::span<const float> interleaved, uint32_t channels) {
  // A trailing partial frame is dropped by the integer division.
  std::vector<float> out(interleaved.size() / channels);
  for (size_t i = 0; i < out.size(); ++i) {
    // Starting at -0.0 leaves any sum unchanged and keeps a sum of negative zeros negative, since
    // 0.0 + -0.0 gives +0.0.
    float sum = -0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    out[i] = sum / float(channels);
  }
  return out;
}

std::vector<float> first_channel(std::span<const float> interleaved, uint32_t channels) {
  std::vector<float> out(interleaved.size() / channels);
  // Takes channel 0 of each full frame.
  for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels];
  return out;
}

}  // namespace tamberlin::testing
