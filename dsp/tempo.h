// Tempo of a track from its analysis windows (at most five mono 16 kHz windows): a 64-band
// log-mel spectrogram, its positive spectral flux as onsets, an adaptive threshold, an
// autocorrelation pooled over the windows, a preference for tempos near 110 BPM and parabolic
// refinement of the chosen lag. The arithmetic runs in one fixed order and precision.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/track_event.h"
#include "dsp/resample.h"

namespace tamberlin {

inline constexpr uint32_t kTempoSampleRate = 16000;
inline constexpr uint64_t kTempoMaxWindows = 5;
inline constexpr uint64_t kTempoMaxWindowSamples = 160000;
inline constexpr uint64_t kTempoFrameSize = 2048;
inline constexpr uint64_t kTempoHop = 372;
inline constexpr uint64_t kTempoBands = 64;
inline constexpr uint64_t kTempoBins = kTempoFrameSize / 2 + 1;  // 1025
inline constexpr uint64_t kTempoLags = 44;                        // lags 0 … 43, in frames
inline constexpr uint64_t kTempoMinLag = 12;                      // 215.05 BPM
inline constexpr uint64_t kTempoMaxLag = 43;                      // 60.02 BPM
// Windows with fewer novelty values add nothing to the autocorrelation.
inline constexpr uint64_t kTempoMinNovelty = 46;
// 60 × 16000 ÷ 372: beats per minute of a lag of one frame.
inline constexpr double kTempoBpmPerInverseLag = 2580.6451612903224;

struct TempoEstimate {
  double bpm = 0.0;
  double strength = 0.0;  // the normalised autocorrelation at the chosen lag
  friend bool operator==(const TempoEstimate&, const TempoEstimate&) = default;
};

// No value: nothing periodic enough was found. Errors: Cancelled, NonFiniteSamples, and
// LengthOverflow for no window, more than five, or a window above 160000 samples.
DspResult<std::optional<TempoEstimate>> estimate_tempo(std::span<const std::vector<float>> windows,
                                                       const CancelFlag& cancel);

// Receives ("analyzing", windows finished, windows) after each window.
using TempoProgressSink = std::function<void(const TrackProgress&)>;
// The same estimate, reporting progress after each window.
DspResult<std::optional<TempoEstimate>> estimate_tempo_with_progress(std::span<const std::vector<float>> windows,
                                                                     const CancelFlag& cancel,
                                                                     const TempoProgressSink& progress);

// The 66 band edges in Hz, on the Slaney mel scale from 0 to 8000 Hz.
std::array<double, kTempoBands + 2> mel_band_edges();
// One triangular filter over bins 0 … 1024 (7.8125 Hz apart), of equal area for every band.
std::vector<float> mel_filter_row(double lo, double centre, double hi);
// 64 rows, row b from edges b, b + 1, b + 2; `edges` holds 66 values.
std::vector<std::vector<float>> build_mel_filterbank(std::span<const double> edges);
// The thresholded onset envelope of one window's novelty values: each value less a sixteenth
// of the sum of the 16 values around it, floored at zero.
std::vector<double> onset_novelty(std::span<const double> novelty);

// Preference of a lag: a Gaussian in octaves around 110 BPM.
double tempo_lag_weight(uint64_t lag);
// The lag of 12 … 43 with the largest weighted score; the shorter lag wins a tie. `normalised`
// is the pooled autocorrelation divided by its value at lag 0.
uint64_t choose_tempo_lag(const std::array<double, kTempoLags>& normalised);
// From the pooled autocorrelation to the estimate: none when A[0] ≤ 1e-9 or the strength at the
// chosen lag is below 0.1; otherwise the lag refined between its neighbours (lags 13 … 42).
std::optional<TempoEstimate> tempo_from_autocorrelation(std::array<double, kTempoLags> pooled);

// Where the estimate polls for cancellation. The functions above reach their polls through
// this one, which hands each poll to a callback (true stops it with Cancelled); tests use it
// to stop the estimate at an exact poll.
enum class TempoCancelPoint : uint8_t { Entry, SampleBlock, Frame, AfterWindows };
using TempoCancelPoll = std::function<bool(TempoCancelPoint)>;
DspResult<std::optional<TempoEstimate>> estimate_tempo_polled(std::span<const std::vector<float>> windows,
                                                              const TempoCancelPoll& poll,
                                                              const TempoProgressSink& progress);

}  // namespace tamberlin
