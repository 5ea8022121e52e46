// Sample-rate conversion of interleaved F32 audio with a windowed-sinc filter, the layout and
// finiteness checks that guard it, and `DspError`, the error of the engine's signal functions.
// Every call builds its own resampler and keeps nothing afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace tamberlin {

// The number is the error's code.
enum class DspError : uint8_t {
  EmptyAudio = 0,
  UnsupportedChannels = 1,
  InvalidSampleRate = 2,
  InvalidInterleaving = 3,
  NonFiniteSamples = 4,
  InvalidGain = 5,
  Cancelled = 6,
  Resampling = 7,
  LengthOverflow = 8,
};
// "Audio contains no samples" ... "Audio length exceeds addressable memory".
std::string_view dsp_error_text(DspError error);
// The error as a value of the engine's error chain, carrying its text.
Error dsp_error_as_error(DspError error);

template <typename T = void>
using DspResult = std::expected<T, DspError>;

enum class SincWindow : uint8_t { BlackmanHarris2 = 0 };  // four-term Blackman-Harris, squared
enum class SincInterpolation : uint8_t { Cubic = 0 };     // four table points, cubic in between

struct SincParams {
  uint32_t sinc_len = 0;             // taps per phase
  float f_cutoff = 0.0f;             // fraction of the Nyquist frequency
  uint32_t oversampling_factor = 0;  // phases of the table
  SincWindow window = SincWindow::BlackmanHarris2;
  SincInterpolation interpolation = SincInterpolation::Cubic;
};
// Clips of a track and the input of guide encoding.
inline constexpr SincParams kProductSincParams{256, 0.95f, 256, SincWindow::BlackmanHarris2, SincInterpolation::Cubic};
// Analysis windows and the decode control; built into the model-sinc operations.
inline constexpr SincParams kModelSincParams{48, 0.9f, 256, SincWindow::BlackmanHarris2, SincInterpolation::Cubic};

// Frames per channel that the resampler is fed per call; a shorter call is completed with zeros.
inline constexpr uint64_t kResamplerChunkFrames = 1024;
// Finite checks and their cancel checks walk the samples in blocks of this many.
inline constexpr uint64_t kFiniteCheckBlock = 8192;

// UnsupportedChannels unless 1 or 2 channels, else InvalidSampleRate outside 8000..384000 Hz,
// else InvalidInterleaving when the samples are not whole frames. An empty buffer passes.
DspResult<void> check_pcm_layout(std::span<const float> samples, uint32_t channels, uint32_t rate);

// Cancelled or NonFiniteSamples (an infinity or NaN); the flag is checked before each block of
// 8192 samples, not at all for an empty buffer.
DspResult<void> check_resampled_finite(std::span<const float> samples, const CancelFlag& cancel);

// Output frames for `frames` input frames: frames × target ÷ source rounded half up, in unsigned
// 64-bit integers; LengthOverflow when a step overflows.
DspResult<uint64_t> resampled_frame_count(uint64_t frames, uint32_t source_rate, uint32_t target_rate);

// The resampler's delay in output frames: ⌊L × ratio ÷ 2⌋, where L is the sinc length rounded
// up to a multiple of 8 (saturating).
uint64_t sinc_output_delay(const SincParams& params, double ratio);

// The zero frames put before the input by the model-sinc operations, in source frames.
uint64_t model_sinc_front_padding(uint32_t source_rate, uint32_t target_rate);

// Resamples interleaved audio with the caller's settings (the product set). The flag is checked
// before each block of the input and result finite checks, each input chunk and each flush call.
// Equal rates give a copy of the checked input. Settings that cannot build a resampler (no taps,
// fewer than two phases, a filter too long for the 1024-frame chunk) are Resampling.
DspResult<std::vector<float>> resample_interleaved(std::span<const float> samples, uint32_t channels,
                                                   uint32_t source_rate, uint32_t target_rate,
                                                   const CancelFlag& cancel, const SincParams& params);

// The model set, aligned to the input's presentation: the input is preceded by a few zero
// frames that the delay removal takes back, and the result has the unpadded input's length.
DspResult<std::vector<float>> resample_model_sinc(std::span<const float> samples, uint32_t channels,
                                                  uint32_t source_rate, uint32_t target_rate);
// The same, with the flag checked before each block of the input, padded-input and result
// finite checks, each input chunk and each flush call.
DspResult<std::vector<float>> resample_model_sinc_cancellable(std::span<const float> samples, uint32_t channels,
                                                              uint32_t source_rate, uint32_t target_rate,
                                                              const CancelFlag& cancel);

// Where the operations poll for cancellation. The operations above reach their polls through
// the two functions below, which hand each poll to a callback instead of a flag (true stops
// the operation with Cancelled); tests use them to stop an operation at an exact poll.
enum class CancelPoint : uint8_t { InputBlock, PaddedInputBlock, InputChunk, FlushCall, ResultBlock };
using CancelPoll = std::function<bool(CancelPoint)>;

DspResult<std::vector<float>> resample_interleaved_polled(std::span<const float> samples, uint32_t channels,
                                                          uint32_t source_rate, uint32_t target_rate,
                                                          const CancelPoll& poll, const SincParams& params);
DspResult<std::vector<float>> resample_model_sinc_polled(std::span<const float> samples, uint32_t channels,
                                                         uint32_t source_rate, uint32_t target_rate,
                                                         const CancelPoll& poll);

}  // namespace tamberlin
