/*
 * Tests the tempo estimator on generated audio: click tracks at known tempos, white noise, silence
 * and cut-short windows go through estimate_tempo, and a double-precision reference written from
 * the definition must agree with it. Further tests pin the tables it uses, the lag choice, the
 * strength threshold, refinement, refusal of bad input, progress reports and each cancellation
 * poll. Audio is 16 kHz, analysed in 2048-sample frames 372 samples apart, so a lag of L frames
 * means 60 × 16000 / 372 / L ≈ 2580.6 / L BPM.
 */
#include "dsp/tempo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace tamberlin {
namespace {

constexpr double kPi = std::numbers::pi;

// A click track at 16 kHz: a decaying noise burst of 20 ms at every beat, the first at `offset`.
std::vector<float> click_track(double bpm, uint64_t samples, double offset, uint32_t seed) {
  std::vector<float> w(samples, 0.0f);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // At 120 BPM the period is 8000 samples; bursts start at the rounded positions offset, offset +
  // period, and so on.
  const double period = 16000.0 * 60.0 / bpm;
  for (double t = offset; t < double(samples); t += period) {
    const uint64_t s = uint64_t(std::llround(t));
    // Each burst is 320 samples of uniform noise scaled by 0.8 and falling by a factor e every 60
    // samples, cut at the window end.
    for (uint64_t i = 0; i < 320 && s + i < samples; ++i) w[s + i] += 0.8f * u(gen) * float(std::exp(-double(i) / 60.0));
  }
  return w;
}

std::vector<std::vector<float>> five_click_windows(double bpm) {
  std::vector<std::vector<float>> windows;
  // Five 10-second windows, each shifted 37 samples more than the last and seeded 7 to 11.
  for (uint32_t i = 0; i < 5; ++i) windows.push_back(click_track(bpm, 160000, 37.0 * i, 7 + i));
  return windows;
}

std::vector<float> white_noise(uint64_t samples, uint32_t seed) {
  std::mt19937 gen(seed);
  // Gaussian noise with standard deviation 0.3, repeatable by seed.
  std::normal_distribution<float> n(0.0f, 0.3f);
  std::vector<float> w(samples);
  for (float& x : w) x = n(gen);
  return w;
}

// ---------------------------------------------------------------------------------------------
// The estimator written out in double precision from its definition, with a plain radix-2 FFT.

void reference_fft(std::vector<std::complex<double>>& a) {
  const uint64_t n = a.size();
  // Bit-reversal permutation: j follows the reversed counter of i, and each pair swaps once, when
  // i < j.
  for (uint64_t i = 1, j = 0; i < n; ++i) {
    uint64_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterflies of doubling length with twiddle e^(−2πik/len); the size must be a power of two.
  for (uint64_t len = 2; len <= n; len <<= 1)
    for (uint64_t i = 0; i < n; i += len)
      for (uint64_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, -2.0 * kPi * double(k) / double(len));
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
}

// Gives no tempo when nothing is pooled or the chosen lag's normalised score is under 0.1;
// otherwise 2580.6 / refined lag, with that score as strength.
std::optional<TempoEstimate> reference_tempo(const std::vector<std::vector<float>>& windows) {
  // 66 edges bound 64 triangular bands, band b spanning edges b to b + 2; mel steps are even and
  // map linearly to Hz below 15 mel (1000 Hz) and geometrically above.
  std::vector<double> edges(66);
  for (int i = 0; i < 66; ++i) {
    const double mel = i * 45.245640471924965 / 65.0;
    edges[i] = mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
  }
  std::vector<std::vector<double>> bank(64, std::vector<double>(1025));
  for (int b = 0; b < 64; ++b)
    for (int k = 0; k < 1025; ++k) {
      // Bin k lies at k × 7.8125 Hz; each triangle is scaled by 2 / (hi − lo), so wider bands get
      // lower peaks.
      const double f = k * 16000.0 / 2048.0, lo = edges[b], mid = edges[b + 1], hi = edges[b + 2];
      const double t = std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid));
      bank[b][k] = std::max(0.0, t) * 2.0 / (hi - lo);
    }
  std::vector<double> pooled(44, 0.0);
  for (const auto& w : windows) {
    std::vector<double> nov;
    std::vector<double> prev(64);
    // Frames start every 372 samples while a whole 2048-sample frame fits: 19160 samples give 47
    // frames.
    for (uint64_t j = 0; w.size() >= 2048 && 372 * j + 2048 <= w.size(); ++j) {
      std::vector<std::complex<double>> x(2048);
      for (int n = 0; n < 2048; ++n) x[n] = w[372 * j + n] * (0.5 - 0.5 * std::cos(2 * kPi * n / 2048.0));
      reference_fft(x);
      std::vector<double> mel(64);
      for (int b = 0; b < 64; ++b) {
        double e = 0.0;
        for (int k = 0; k < 1025; ++k) e += bank[b][k] * std::norm(x[k]);
        // Band energies are compressed as log(1 + 1000 e), so silence gives 0.
        mel[b] = std::log1p(1000.0 * e);
      }
      // Novelty is the summed rise of each band over the previous frame, so n frames give n − 1
      // values.
      if (j > 0) {
        double s = 0.0;
        for (int b = 0; b < 64; ++b) s += std::max(0.0, mel[b] - prev[b]);
        nov.push_back(s);
      }
      prev = mel;
    }
    // Windows with fewer than 46 novelty values add nothing to the pool.
    if (nov.size() < 46) continue;
    const int64_t n = int64_t(nov.size());
    std::vector<double> o(n);
    double mean = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      double s = 0.0;
      // The local sum covers j − 8 to j + 7 and is always divided by 16, even where a window end
      // cuts it short.
      for (int64_t i = std::max<int64_t>(0, j - 8); i < std::min<int64_t>(n, j + 8); ++i) s += nov[i];
      o[j] = std::max(0.0, nov[j] - s / 16.0);
      mean += o[j] / double(n);
    }
    // The onset curve is made zero-mean before its autocorrelation is added to the pool of all
    // windows.
    for (double& v : o) v -= mean;
    for (int lag = 0; lag < 44; ++lag)
      for (int64_t i = 0; i + lag < n; ++i) pooled[lag] += o[i + lag] * o[i];
  }
  // Nothing pooled at lag 0, as for silence, means no tempo.
  if (pooled[0] <= 1e-9) return std::nullopt;
  // Dividing downward leaves pooled[0] for last, so every lag is divided by the original lag-0
  // sum.
  for (int lag = 43; lag >= 0; --lag) pooled[lag] /= pooled[0];
  // A Gaussian in log2 of the tempo over 110 BPM: 1 at exactly 110, e^(−0.5) one octave away.
  auto weight = [](int lag) { return std::exp(-0.5 * std::pow(std::log2(60.0 * 16000.0 / 372.0 / lag / 110.0), 2)); };
  int best = 12;
  for (int lag = 13; lag <= 43; ++lag)
    if (pooled[lag] * weight(lag) > pooled[best] * weight(best)) best = lag;
  const double s = pooled[best];
  // The strength is the unweighted normalised value at the chosen lag: the weight picks the lag
  // but does not scale the strength.
  if (s < 0.1) return std::nullopt;
  double lag = best;
  // Lags 12 and 43 lack a neighbour inside the range, so only 13 to 42 get the parabola through
  // their neighbours.
  if (best >= 13 && best <= 42) {
    const double a = pooled[best - 1], c = pooled[best + 1];
    lag += 0.5 * (a - c) / (a - 2 * s + c);
  }
  return TempoEstimate{60.0 * 16000.0 / 372.0 / lag, s};
}

// ---------------------------------------------------------------------------------------------

TEST(TempoClickTest, TempoWithinTheRangeIsFound) {
  // 62 BPM is a lag of about 41.6 frames and 150 BPM about 17.2, both inside 12 to 43; each must
  // come back within 1 %.
  for (double bpm : {62.0, 72.0, 90.0, 100.0, 110.0, 120.0, 128.0, 140.0, 150.0}) {
    auto got = estimate_tempo(five_click_windows(bpm), CancelFlag());
    ASSERT_TRUE(got.has_value()) << bpm;
    // The outer expected carries errors, the inner optional the tempo, empty when none is found.
    ASSERT_TRUE(got->has_value()) << bpm;
    EXPECT_NEAR((*got)->bpm, bpm, bpm * 0.01) << bpm;
    EXPECT_GT((*got)->strength, 0.5) << bpm;
    EXPECT_LE((*got)->strength, 1.0) << bpm;
  }
}

// Above about 160 BPM the autocorrelation at twice the beat period is as strong as at the beat
// itself, and the preference for tempos near 110 BPM picks the half tempo.
TEST(TempoClickTest, FastTempoFoldsToTheHalfTempo) {
  for (double bpm : {170.0, 200.0, kTempoBpmPerInverseLag / 12.0, 230.0}) {
    auto got = estimate_tempo(five_click_windows(bpm), CancelFlag());
    ASSERT_TRUE(got.has_value() && got->has_value()) << bpm;
    EXPECT_NEAR((*got)->bpm, bpm / 2, bpm / 2 * 0.01) << bpm;
  }
}

// A beat period of exactly 43 frames is the longest lag; it is reported without refinement.
// Slower tempos have no candidate lag.
TEST(TempoClickTest, RangeEdges) {
  auto slowest = estimate_tempo(five_click_windows(kTempoBpmPerInverseLag / 43.0), CancelFlag());
  ASSERT_TRUE(slowest.has_value() && slowest->has_value());
  // Exact equality: lag 43 is an edge, so no parabola moves it.
  EXPECT_EQ((*slowest)->bpm, 60.0 * 16000.0 / 372.0 / 43.0);
  // 50 BPM needs a lag of about 51.6 frames, beyond the longest lag 43.
  auto slower = estimate_tempo(five_click_windows(50.0), CancelFlag());
  ASSERT_TRUE(slower.has_value());
  EXPECT_FALSE(slower->has_value());
}

TEST(TempoClickTest, SilenceNoiseAndShortWindowsGiveNoTempo) {
  const std::vector<std::vector<float>> silence(5, std::vector<float>(160000, 0.0f));
  std::vector<std::vector<float>> noise;
  for (uint32_t i = 0; i < 5; ++i) noise.push_back(white_noise(160000, 100 + i));
  // Windows of 19159 samples give 45 novelty values, too few to count.
  const std::vector<std::vector<float>> short_clicks = {click_track(120, 19159, 0, 3), click_track(120, 2047, 0, 4),
                                                        click_track(120, 12, 0, 5), {}};
  using Windows = std::vector<std::vector<float>>;
  // Silent windows pool nothing at lag 0, and the 2047-, 12- and 0-sample windows hold no whole
  // frame, so they add nothing.
  for (const Windows* windows : std::initializer_list<const Windows*>{&silence, &noise, &short_clicks}) {
    auto got = estimate_tempo(*windows, CancelFlag());
    ASSERT_TRUE(got.has_value());
    // The streamed tempo is evaluated only when the expectation fails, that is, when a tempo
    // exists.
    EXPECT_FALSE(got->has_value()) << (*got)->bpm;
  }
  // One sample more gives 46 novelty values, which count.
  const std::vector<std::vector<float>> counted = {click_track(120, 19160, 0, 3)};
  auto got = estimate_tempo(counted, CancelFlag());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value());
}

// The whole estimate against the double-precision reference: windows of several lengths, one
// too short to count, clicks over a noise bed.
TEST(TempoReferenceTest, MatchesTheDefinition) {
  const struct {
    double bpm;
    std::vector<uint64_t> lengths;
  } rows[] = {{97.0, {160000, 30000, 19000}}, {133.0, {160000, 160000}}, {76.0, {45000}}};
  for (const auto& row : rows) {
    std::vector<std::vector<float>> windows;
    for (uint64_t i = 0; i < row.lengths.size(); ++i) {
      std::vector<float> w = click_track(row.bpm, row.lengths[i], 101.0 * i, 20 + uint32_t(i));
      const std::vector<float> bed = white_noise(w.size(), 40 + uint32_t(i));
      for (uint64_t s = 0; s < w.size(); ++s) w[s] += 0.1f * bed[s];
      windows.push_back(std::move(w));
    }
    auto got = estimate_tempo(windows, CancelFlag());
    const auto want = reference_tempo(windows);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(want.has_value()) << row.bpm;
    ASSERT_TRUE(got->has_value()) << row.bpm;
    // Relative 1e-6 on the tempo, absolute 1e-6 on the normalised strength.
    EXPECT_NEAR((*got)->bpm, want->bpm, 1e-6 * want->bpm) << row.bpm;
    EXPECT_NEAR((*got)->strength, want->strength, 1e-6) << row.bpm;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(TempoTablesTest, BandEdgesAndFilters) {
  const auto edges = mel_band_edges();
  EXPECT_EQ(edges[0], 0.0);
  EXPECT_NEAR(edges[65], 8000.0, 1e-9);
  // Linear below 1000 Hz, logarithmic above.
  const double m = 21 * 45.245640471924965 / 65.0;
  EXPECT_NEAR(edges[21], m * 200.0 / 3.0, 1e-9);
  EXPECT_NEAR(edges[40], 1000.0 * std::pow(6.4, (40 * 45.245640471924965 / 65.0 - 15.0) / 27.0), 1e-9);

  const auto bank = build_mel_filterbank(edges);
  ASSERT_EQ(bank.size(), 64u);
  for (uint64_t b = 0; b < 64; ++b) {
    ASSERT_EQ(bank[b].size(), 1025u);
    const double lo = edges[b], mid = edges[b + 1], hi = edges[b + 2];
    for (uint64_t k = 0; k < 1025; ++k) {
      const double f = k * 7.8125;
      // The expected value is zero at or outside the band ends, and the tolerance scales with the
      // band's peak height.
      const double want = f <= lo || f >= hi ? 0.0 : (f < mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid)) * 2.0 / (hi - lo);
      ASSERT_NEAR(bank[b][k], want, 1e-6 * 2.0 / (hi - lo)) << "band " << b << " bin " << k;
    }
  }
  // A triangle whose top falls on a bin keeps the rising side there.
  const auto row = mel_filter_row(0.0, 15.625, 15.625);
  EXPECT_FLOAT_EQ(row[2], 2.0f / 15.625f);
  EXPECT_EQ(row[3], 0.0f);
}

TEST(TempoTablesTest, OnsetEnvelopeSubtractsASixteenthOfTheLocalSum) {
  std::vector<double> nov(30);
  // Values cycle 0, 2, 4, 1, 3 with a spike of 40 at index 12, so windows reaching the spike show
  // the clamp at zero.
  for (uint64_t i = 0; i < nov.size(); ++i) nov[i] = double((i * 7) % 5) + (i == 12 ? 40.0 : 0.0);
  const auto onset = onset_novelty(nov);
  ASSERT_EQ(onset.size(), nov.size());
  for (int64_t j = 0; j < 30; ++j) {
    double s = 0.0;
    // Indices outside 0 to 29 count as zero.
    for (int64_t i = j - 8; i <= j + 7; ++i)
      if (i >= 0 && i < 30) s += nov[i];
    EXPECT_DOUBLE_EQ(onset[j], std::max(0.0, nov[j] - s / 16.0)) << j;
  }
}

// ---------------------------------------------------------------------------------------------

std::array<double, kTempoLags> flat_autocorrelation(double level) {
  // Every lag at level, with lag 0 at 1 as after normalisation.
  std::array<double, kTempoLags> a;
  a.fill(level);
  a[0] = 1.0;
  return a;
}

TEST(TempoLagChoiceTest, PreferenceTiesAndEdges) {
  // Equal scores everywhere: the lag nearest 110 BPM in octaves wins.
  EXPECT_EQ(choose_tempo_lag(flat_autocorrelation(0.5)), 23u);
  for (uint64_t lag = 12; lag <= 43; ++lag)
    EXPECT_NEAR(tempo_lag_weight(lag), std::exp(-0.5 * std::pow(std::log2(60.0 * 16000 / 372 / lag / 110), 2)), 1e-14);

  // A clear peak wins against the preference; the longest lag 43 can be chosen.
  for (uint64_t peak : {12u, 17u, 30u, 43u}) {
    auto a = flat_autocorrelation(0.2);
    // 0.9 beats 0.2 even at lag 12 or 43, whose weights are the lowest.
    a[peak] = 0.9;
    EXPECT_EQ(choose_tempo_lag(a), peak);
  }

  // Two lags with exactly equal weighted scores: the shorter one stays.
  for (auto [shorter, longer] : {std::pair<uint64_t, uint64_t>{18, 30}, {20, 27}, {12, 43}}) {
    bool tied = false;
    // The level steps by 0.0137 until dividing by the weights and multiplying back rounds both
    // scores to the same double.
    for (double level = 0.5; level < 0.9 && !tied; level += 0.0137) {
      auto a = flat_autocorrelation(0.0);
      a[shorter] = level / tempo_lag_weight(shorter);
      a[longer] = level / tempo_lag_weight(longer);
      if (a[shorter] * tempo_lag_weight(shorter) != a[longer] * tempo_lag_weight(longer)) continue;
      tied = true;
      EXPECT_EQ(choose_tempo_lag(a), shorter) << shorter << " and " << longer;
    }
    EXPECT_TRUE(tied) << "no exact tie found for " << shorter << " and " << longer;
  }
}

TEST(TempoLagChoiceTest, StrengthThresholdAndRefinement) {
  // The edges of the range are reported unrefined.
  auto a = flat_autocorrelation(0.05);
  // Lag 12 wins with 0.8 and is reported at 2580.6 / 12 unrefined, although lag 13 holds 0.3.
  a[12] = 0.8, a[13] = 0.3;
  EXPECT_EQ(tempo_from_autocorrelation(a), (TempoEstimate{215.0537634408602, 0.8}));
  a = flat_autocorrelation(0.05);
  // Likewise lag 43 gives 2580.6 / 43 ≈ 60.015 BPM.
  a[43] = 0.8, a[42] = 0.3;
  EXPECT_EQ(tempo_from_autocorrelation(a), (TempoEstimate{60.01500375093773, 0.8}));

  // Inside, the parabola through the neighbours moves the lag; the pooled values are divided
  // by their lag-0 value first.
  std::array<double, kTempoLags> pooled{};
  pooled[0] = 4.0, pooled[19] = 2.0, pooled[20] = 3.2, pooled[21] = 1.2;
  const double a19 = 0.5, s = 0.8, a21 = 0.3;
  // Divided by 4 the values are 0.5, 0.8 and 0.3, so the parabola moves the lag by 0.5 × 0.2 /
  // −0.8 = −0.125 to 19.875, about 129.8 BPM.
  const double lag = 20 + ((a19 - a21) * 0.5) / ((a19 - (s + s)) + a21 + 1e-12);
  auto got = tempo_from_autocorrelation(pooled);
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->strength, 0.8);
  EXPECT_DOUBLE_EQ(got->bpm, 2580.6451612903224 / lag);
  EXPECT_LT(lag, 20.0);

  // Too weak, or nothing pooled.
  a = flat_autocorrelation(0.0999);
  EXPECT_EQ(tempo_from_autocorrelation(a), std::nullopt);
  a = flat_autocorrelation(0.1);
  EXPECT_TRUE(tempo_from_autocorrelation(a).has_value());
  std::array<double, kTempoLags> tiny{};
  // A lag-0 sum of 1e-9 counts as nothing; 2e-9 passes and leaves lag 20 at 0.5.
  tiny[0] = 1e-9, tiny[20] = 1e-9;
  EXPECT_EQ(tempo_from_autocorrelation(tiny), std::nullopt);
  tiny[0] = 2e-9;
  EXPECT_TRUE(tempo_from_autocorrelation(tiny).has_value());
}

// ---------------------------------------------------------------------------------------------

TEST(TempoRefusalTest, CountsLengthsNonFiniteAndCancelled) {
  const std::vector<std::vector<float>> none, six(6, std::vector<float>(100, 0.0f)),
      too_long = {std::vector<float>(160001, 0.0f)}, longest = {std::vector<float>(160000, 0.0f)};
  EXPECT_EQ(estimate_tempo(none, CancelFlag()), std::unexpected(DspError::LengthOverflow));
  EXPECT_EQ(estimate_tempo(six, CancelFlag()), std::unexpected(DspError::LengthOverflow));
  EXPECT_EQ(estimate_tempo(too_long, CancelFlag()), std::unexpected(DspError::LengthOverflow));
  EXPECT_TRUE(estimate_tempo(longest, CancelFlag()).has_value());
  // The flag comes first.
  CancelFlag set;
  request_cancel(set);
  EXPECT_EQ(estimate_tempo(none, set), std::unexpected(DspError::Cancelled));
  EXPECT_EQ(estimate_tempo(longest, set), std::unexpected(DspError::Cancelled));

  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto windows = five_click_windows(120);
    // One NaN or infinity deep in the fourth window refuses the whole estimate.
    windows[3][150000] = bad;
    EXPECT_EQ(estimate_tempo(windows, CancelFlag()), std::unexpected(DspError::NonFiniteSamples));
  }
}

TEST(TempoProgressTest, OneReportPerWindowUntilTheEnd) {
  // One report per window, counted 1 to 5 of 5, whether or not a tempo is found.
  const std::vector<TrackProgress> all = {
      track_progress(TrackStage::Analyzing, 1, 5), track_progress(TrackStage::Analyzing, 2, 5),
      track_progress(TrackStage::Analyzing, 3, 5), track_progress(TrackStage::Analyzing, 4, 5),
      track_progress(TrackStage::Analyzing, 5, 5)};
  const std::vector<std::vector<float>> silence(5, std::vector<float>(160000, 0.0f));
  auto clicks = five_click_windows(120);
  using Windows = std::vector<std::vector<float>>;
  for (const Windows* windows : std::initializer_list<const Windows*>{&silence, &clicks}) {
    std::vector<TrackProgress> seen;
    auto got = estimate_tempo_with_progress(*windows, CancelFlag(), [&](const TrackProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(seen, all);
    // Reporting progress must not change the result.
    EXPECT_EQ(*got, *estimate_tempo(*windows, CancelFlag()));
  }
  // A failure in the third window: two reports, then nothing.
  clicks[2][5] = std::numeric_limits<float>::quiet_NaN();
  std::vector<TrackProgress> seen;
  auto got = estimate_tempo_with_progress(clicks, CancelFlag(), [&](const TrackProgress& p) { seen.push_back(p); });
  EXPECT_EQ(got, std::unexpected(DspError::NonFiniteSamples));
  EXPECT_EQ(seen, std::vector<TrackProgress>(all.begin(), all.begin() + 2));

  // A flag set while the last window is reported ends the estimate after it.
  CancelFlag flag;
  seen.clear();
  got = estimate_tempo_with_progress(five_click_windows(120), flag, [&](const TrackProgress& p) {
    seen.push_back(p);
    // A flag set inside the fifth report is seen at the poll after the windows.
    if (p.completed == p.total) request_cancel(flag);
  });
  EXPECT_EQ(got, std::unexpected(DspError::Cancelled));
  EXPECT_EQ(seen, all);
}

// Stops the estimate at each of its polls: at entry, before each block of 8192 samples, before
// frames 0, 64, 128, … of each window, and after the last window.
TEST(TempoCancelTest, StopsAtEveryPoll) {
  // Windows of 20000, 9000 and 25856 samples and an empty one, which has no blocks or frames and
  // so no polls.
  const std::vector<std::vector<float>> windows = {click_track(120, 20000, 0, 1), click_track(120, 9000, 0, 2),
                                                   click_track(120, 25856, 0, 3), {}};
  std::vector<TempoCancelPoint> seen;
  auto full = estimate_tempo_polled(
      windows,
      [&](TempoCancelPoint p) {
        seen.push_back(p);
        return false;
      },
      {});
  ASSERT_TRUE(full.has_value());
  using P = TempoCancelPoint;
  // 20000 samples: 3 blocks, 49 frames; 9000: 2 blocks, 19 frames; 25856: 4 blocks, 65 frames.
  const std::vector<P> expected = {P::Entry,       P::SampleBlock, P::SampleBlock, P::SampleBlock, P::Frame,
                                   P::SampleBlock, P::SampleBlock, P::Frame,       P::SampleBlock, P::SampleBlock,
                                   P::SampleBlock, P::SampleBlock, P::Frame,       P::Frame,       P::AfterWindows};
  // Within each window the frame polls follow all its block polls.
  EXPECT_EQ(seen, expected);
  for (uint64_t stop = 0; stop < seen.size(); ++stop) {
    uint64_t polls = 0, reports = 0;
    // The poll numbered stop returns true, so exactly stop + 1 polls happen before the Cancelled
    // result.
    auto got = estimate_tempo_polled(
        windows, [&](TempoCancelPoint) { return polls++ == stop; }, [&](const TrackProgress&) { ++reports; });
    EXPECT_EQ(got, std::unexpected(DspError::Cancelled)) << "poll " << stop;
    EXPECT_EQ(polls, stop + 1) << "poll " << stop;
    // Windows finished before the poll have been reported.
    const uint64_t finished = stop < 5 ? 0 : stop < 8 ? 1 : stop < 14 ? 2 : 4;
    EXPECT_EQ(reports, finished) << "poll " << stop;
  }
}

}  // namespace
}  // namespace tamberlin
