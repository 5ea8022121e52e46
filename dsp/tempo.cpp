/*
 * Estimates a track's tempo from up to five mono windows. One call builds an FFT plan, a Hann
 * window and a bin-major mel weight table once. add_window turns each window into 2048-sample
 * frames, log-mel energies and positive flux, thresholds that flux into an onset envelope, and
 * adds the envelope's autocorrelation into one pooled array shared across windows.
 * tempo_from_autocorrelation normalises the pool by lag 0, picks the weighted best lag and refines
 * it parabolically. Cancellation is polled at entry, before each 8192-sample block, every 64
 * frames and after the last window.
 */
#include "dsp/tempo.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>

#include "dsp/lanes.h"

namespace tamberlin {
namespace {

// Eight bands per vector: each lane accumulates one band over the bins in increasing order,
// exactly as a scalar loop per band would.

// E_b = Σ over k of weight_b[k] × P_k for the 64 bands; `weights` is bin-major (bin k's 64
// weights at weights[64 k]).
TAMBERLIN_KERNEL_CLONES
void band_energies(const float* weights, const float* power, float* energies) {
  // One accumulator per group of eight bands (64 ÷ 8 = 8 vectors), zero-initialised so every band
  // sum starts at 0.
  Lanes8 acc[kTempoBands / 8] = {};
  for (uint64_t k = 0; k < kTempoBins; ++k) {
    const float p = power[k];
    const Lanes8 pv = {p, p, p, p, p, p, p, p};
    // Because the table is bin-major, bin k's 64 band weights are contiguous here, so each vector
    // load covers eight consecutive bands.
    const float* row = weights + k * kTempoBands;
#pragma GCC unroll 8
    for (uint64_t v = 0; v < kTempoBands / 8; ++v) {
      Lanes8 prod = load8(row + 8 * v) * pv;
      acc[v] = acc[v] + prod;
    }
  }
  // The accumulators are laid out in band order, so copying their bytes fills energies with the 64
  // band sums.
  std::memcpy(energies, acc, sizeof(acc));
}

// Deleter so the plan is released with kiss_fft_free when the owning TempoTables goes out of
// scope.
struct FftFree {
  void operator()(kiss_fft_state* cfg) const { kiss_fft_free(cfg); }
};
using FftPlan = std::unique_ptr<kiss_fft_state, FftFree>;

// Everything one call builds once and reuses for every frame.
struct TempoTables {
  FftPlan plan;
  std::vector<float> hann;     // 2048
  std::vector<float> weights;  // bin-major, 1025 × 64
};

TempoTables make_tables() {
  TempoTables t;
  // Forward (inverse flag 0) complex FFT of 2048 points; a null plan is checked by the caller, not
  // here.
  t.plan.reset(kiss_fft_alloc(int(kTempoFrameSize), 0, nullptr, nullptr));
  t.hann.resize(kTempoFrameSize);
  // Periodic Hann: divides by 2048 rather than 2047, so hann[0] = 0 and hann[1024] = 1.
  for (uint64_t n = 0; n < kTempoFrameSize; ++n)
    t.hann[n] = float(0.5 - 0.5 * std::cos(double(n) * (2.0 * std::numbers::pi) * (1.0 / double(kTempoFrameSize))));
  const auto edges = mel_band_edges();
  const auto rows = build_mel_filterbank(edges);
  t.weights.resize(kTempoBins * kTempoBands);
  // Transposes the 64 rows of 1025 weights so band b's weight for bin k lands at k × 64 + b, the
  // layout band_energies reads.
  for (uint64_t b = 0; b < kTempoBands; ++b)
    for (uint64_t k = 0; k < kTempoBins; ++k) t.weights[k * kTempoBands + b] = rows[b][k];
  return t;
}

// Finite exactly when the exponent field is not all ones; both infinities and NaN have it all
// ones.
bool finite_bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return (bits & 0x7f800000u) != 0x7f800000u;
}

// Steps of one window: finite check, frames, log-mel, novelty; then, for a window with enough
// novelty values, its onset envelope added to the pooled autocorrelation.
DspResult<void> add_window(std::span<const float> window, const TempoTables& t, const TempoCancelPoll& poll,
                           std::array<double, kTempoLags>& pooled) {
  // 1. finite samples, in blocks of 8192 with a poll before each
  for (uint64_t start = 0; start < window.size(); start += kFiniteCheckBlock) {
    if (poll(TempoCancelPoint::SampleBlock)) return std::unexpected(DspError::Cancelled);
    const uint64_t end = std::min<uint64_t>(window.size(), start + kFiniteCheckBlock);
    bool finite = true;
    // The whole block is scanned before the result is checked, so a bad sample is reported only at
    // the end of its block.
    for (uint64_t i = start; i < end; ++i) finite &= finite_bits(window[i]);
    if (!finite) return std::unexpected(DspError::NonFiniteSamples);
  }
  // 2. frames of 2048 samples, 372 apart
  const uint64_t frames =
      window.size() < kTempoFrameSize ? 0 : (window.size() - kTempoFrameSize) / kTempoHop + 1;
  std::vector<kiss_fft_cpx> in(kTempoFrameSize), out(kTempoFrameSize);
  std::vector<float> power(kTempoBins);
  float mel[kTempoBands], previous[kTempoBands], energy[kTempoBands];
  std::vector<double> novelty;
  novelty.reserve(frames);
  for (uint64_t j = 0; j < frames; ++j) {
    // Polls on frames 0, 64, 128 …, not on every frame.
    if (j % 64 == 0 && poll(TempoCancelPoint::Frame)) return std::unexpected(DspError::Cancelled);
    // 3. windowed frame, FFT, power of bins 0 … 1024
    const float* x = window.data() + kTempoHop * j;
    for (uint64_t n = 0; n < kTempoFrameSize; ++n) in[n] = kiss_fft_cpx{x[n] * t.hann[n], 0.0f};
    kiss_fft(t.plan.get(), in.data(), out.data());
    // The input is real, so only bins 0 … 1024 of the 2048 outputs are kept; the rest mirror them.
    for (uint64_t k = 0; k < kTempoBins; ++k) power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
    // 4. log-mel
    band_energies(t.weights.data(), power.data(), energy);
    // log1p maps zero energy to 0 and compresses large energies.
    for (uint64_t b = 0; b < kTempoBands; ++b) mel[b] = std::log1p(1000.0f * energy[b]);
    // 5. positive flux against the previous frame
    if (j > 0) {
      float nov = 0.0f;
      for (uint64_t b = 0; b < kTempoBands; ++b) {
        const float rise = mel[b] - previous[b];
        nov = nov + (rise > 0.0f ? rise : 0.0f);
      }
      novelty.push_back(double(nov));
    }
    std::memcpy(previous, mel, sizeof(mel));
  }
  // 6. onset envelope, mean removed, into the pooled autocorrelation
  if (novelty.size() < kTempoMinNovelty) return {};
  std::vector<double> onset = onset_novelty(novelty);
  const uint64_t n = onset.size();
  double sum = 0.0;
  for (double o : onset) sum += o;
  const double mean = sum / double(n);
  for (double& o : onset) o -= mean;
  for (uint64_t lag = 0; lag < kTempoLags; ++lag) {
    double acc = 0.0;
    // A raw sum, not divided by the term count, so longer windows weigh more in the pool.
    for (uint64_t i = 0; i + lag < n; ++i) acc += onset[i + lag] * onset[i];
    pooled[lag] = pooled[lag] + acc;
  }
  return {};
}

}  // namespace

std::array<double, kTempoBands + 2> mel_band_edges() {
  std::array<double, kTempoBands + 2> edges{};
  for (uint64_t i = 0; i < edges.size(); ++i) {
    // 66 points evenly spaced on the mel axis; below mel 15 the mapping to Hz is linear, above it
    // exponential. Edge 0 is 0 Hz.
    const double m = (double(i) * 45.245640471924965) / 65.0;
    edges[i] = m < 15.0 ? m * 66.66666666666667 : 1000.0 * std::exp((m - 15.0) * 0.06875177742094912);
  }
  return edges;
}

std::vector<float> mel_filter_row(double lo, double centre, double hi) {
  std::vector<float> row(kTempoBins);
  for (uint64_t k = 0; k < kTempoBins; ++k) {
    // Bin frequency is k × 16000 ÷ 2048 = k × 7.8125 Hz, so bin 1024 is 8000 Hz.
    const double f = double(k) * double(kTempoSampleRate) * (1.0 / double(kTempoFrameSize));
    const double rise = (f - lo) / (centre - lo);
    const double fall = (hi - f) / (hi - centre);
    double t = fall;
    // Takes the smaller of rising and falling slope. A NaN fall takes rise instead, and a NaN rise
    // keeps fall.
    if (std::isnan(fall) || rise < fall) t = rise;
    // Negative values outside the triangle become 0. Scaling by 2 ÷ (hi − lo) gives every band the
    // same area.
    row[k] = float((t > 0.0 ? t : 0.0) * 2.0 / (hi - lo));
  }
  return row;
}

std::vector<std::vector<float>> build_mel_filterbank(std::span<const double> edges) {
  std::vector<std::vector<float>> rows;
  // Stops at 64 rows or when the edges run out, so fewer than 66 edges give fewer rows.
  for (uint64_t b = 0; b + 2 < edges.size() && b < kTempoBands; ++b)
    rows.push_back(mel_filter_row(edges[b], edges[b + 1], edges[b + 2]));
  return rows;
}

std::vector<double> onset_novelty(std::span<const double> novelty) {
  const int64_t n = int64_t(novelty.size());
  std::vector<double> onset(novelty.size());
  for (int64_t j = 0; j < n; ++j) {
    double s = 0.0;
    // Sums indices j − 8 … j + 7, clipped to the array. Near the ends fewer than 16 values are
    // summed but still scaled by 1/16; for example, j = 0 sums only indices 0 … 7.
    for (int64_t i = std::max<int64_t>(0, j - 8); i < std::min<int64_t>(n, j + 8); ++i) s += novelty[i];
    const double o = novelty[j] - s * 0.0625;
    onset[j] = o > 0.0 ? o : 0.0;
  }
  return onset;
}

double tempo_lag_weight(uint64_t lag) {
  // Example: lag 23 is 112.2 BPM, octave distance ≈ 0.029 and weight ≈ 1.0. Lag 12 is 215.05 BPM
  // with weight ≈ 0.63.
  const double l = std::log2((kTempoBpmPerInverseLag / double(lag)) / 110.0);
  return std::exp(-0.5 * (l * l));
}

uint64_t choose_tempo_lag(const std::array<double, kTempoLags>& normalised) {
  uint64_t best = kTempoMinLag;
  for (uint64_t lag = kTempoMinLag + 1; lag <= kTempoMaxLag; ++lag)
    if (normalised[lag] * tempo_lag_weight(lag) > normalised[best] * tempo_lag_weight(best)) best = lag;
  return best;
}

std::optional<TempoEstimate> tempo_from_autocorrelation(std::array<double, kTempoLags> pooled) {
  // 5. nothing pooled
  if (pooled[0] <= 1e-9) return std::nullopt;
  // 6. normalise
  const double a0 = pooled[0];
  // Divides every entry, lag 0 included, so pooled[0] becomes 1.
  for (double& a : pooled) a = a / a0;
  // 7-8. preferred lag
  const uint64_t best = choose_tempo_lag(pooled);
  // 9. strength
  const double strength = pooled[best];
  if (strength < 0.1) return std::nullopt;
  // 10. parabolic refinement between the neighbours
  double lag = double(best);
  // Both neighbours must lie in 12 … 43, so only best in 13 … 42 is refined.
  if (best >= kTempoMinLag + 1 && best <= kTempoMaxLag - 1) {
    const double a = pooled[best - 1];
    const double c = pooled[best + 1];
    // Vertex of the parabola through (best − 1, a), (best, strength), (best + 1, c). The 1e-12
    // keeps the denominator non-zero when the three points are collinear. Example: a = 0.5, s =
    // 0.8, c = 0.7 gives −0.1 ÷ −0.4 = +0.25.
    lag = double(best) + ((a - c) * 0.5) / ((a - (strength + strength)) + c + 1e-12);
  }
  // 11. the estimate
  return TempoEstimate{kTempoBpmPerInverseLag / lag, strength};
}

DspResult<std::optional<TempoEstimate>> estimate_tempo_polled(std::span<const std::vector<float>> windows,
                                                              const TempoCancelPoll& poll,
                                                              const TempoProgressSink& progress) {
  // 1. checks
  if (poll(TempoCancelPoint::Entry)) return std::unexpected(DspError::Cancelled);
  // No windows is reported as LengthOverflow, not EmptyAudio.
  if (windows.empty() || windows.size() > kTempoMaxWindows) return std::unexpected(DspError::LengthOverflow);
  for (const auto& w : windows)
    if (w.size() > kTempoMaxWindowSamples) return std::unexpected(DspError::LengthOverflow);
  // 2. tables
  const TempoTables tables = make_tables();
  if (!tables.plan) throw std::bad_alloc();  // out of memory ends the process, as elsewhere
  // 3. each window, then its progress report
  std::array<double, kTempoLags> pooled{};
  for (uint64_t i = 0; i < windows.size(); ++i) {
    // The first error ends the call, and the partly pooled sums are dropped with it.
    if (auto ok = add_window(windows[i], tables, poll, pooled); !ok) return std::unexpected(ok.error());
    // Reports i + 1 of the total windows; nothing is reported when the sink is empty.
    if (progress) progress(track_progress(TrackStage::Analyzing, i + 1, windows.size()));
  }
  // 4. a cancellation during the last window
  if (poll(TempoCancelPoint::AfterWindows)) return std::unexpected(DspError::Cancelled);
  // 5-11. the estimate
  return tempo_from_autocorrelation(pooled);
}

DspResult<std::optional<TempoEstimate>> estimate_tempo(std::span<const std::vector<float>> windows,
                                                       const CancelFlag& cancel) {
  // Adapts the flag to a poll that ignores which point asks. The empty sink means no progress
  // reports.
  return estimate_tempo_polled(windows, [&](TempoCancelPoint) { return is_cancelled(cancel); }, {});
}

DspResult<std::optional<TempoEstimate>> estimate_tempo_with_progress(std::span<const std::vector<float>> windows,
                                                                     const CancelFlag& cancel,
                                                                     const TempoProgressSink& progress) {
  return estimate_tempo_polled(windows, [&](TempoCancelPoint) { return is_cancelled(cancel); }, progress);
}

}  // namespace tamberlin
