/*
 * Tests the DSP resampler against a double-precision reference that rebuilds the windowed-sinc
 * table, the filtered phases, the moving read position, the four-point cubic, the dropped delay
 * and the output length from scratch. Helper functions build test signals and reference outputs
 * that the parameterised suites compare with the product and model-sinc operations within single
 * precision. Other tests pin the order of input refusals, the error codes and texts, the
 * output-length rounding and overflow, and impulse placement. Last come the equal-rate, empty and
 * short-input edges, and the cancellation polls, which are recorded in order and then answered
 * true one at a time.
 */
#include "dsp/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace tamberlin {
namespace {

// ---------------------------------------------------------------------------------------------
// The interpolation written out in double precision straight from its definition: the
// windowed-sinc table, the filtered value of a frame and phase, the read position that starts
// at −L/2 and advances by 1/ratio before each output, the four-point cubic, the dropped delay
// and the output length rule.

struct Reference {
  uint64_t L, F;
  double ratio;
  // Dividing by the sum over F makes the N points add up to F. Each phase takes every F-th point,
  // so its L taps add up to about 1.
  std::vector<double> y;  // N points, already divided by (Σ y) ÷ F

  Reference(const SincParams& params, double ratio_in) : ratio(ratio_in) {
    // The tap count is rounded up to a multiple of 8, so 250 taps act as 256, as a later test
    // checks.
    L = (params.sinc_len + 7) / 8 * 8;
    F = params.oversampling_factor;
    const uint64_t N = L * F;
    // When downsampling, the cutoff is scaled by the ratio so the filter also removes content
    // above the new Nyquist frequency. For 44100 → 16000 it is multiplied by about 0.363.
    const double c = ratio >= 1.0 ? double(params.f_cutoff) : double(params.f_cutoff) * ratio;
    const double pi = std::numbers::pi;
    y.resize(N);
    double sum = 0.0;
    for (uint64_t x = 0; x < N; ++x) {
      // A four-term cosine window, used squared below. It tapers the sinc to zero at both ends of
      // the table.
      const double w = 0.35875 - 0.48829 * std::cos(2 * pi * x / N) + 0.14128 * std::cos(4 * pi * x / N) -
                       0.01168 * std::cos(6 * pi * x / N);
      // The sinc is centred at point N/2 and stretched by F, so one input frame spans F table
      // points.
      const double t = (double(x) - double(N / 2)) * c / double(F);
      const double s = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
      y[x] = w * w * s;
      sum += y[x];
    }
    for (double& v : y) v /= sum / double(F);
  }
  // Tap k of phase s is point F × k + (F − 1 − s).
  double tap(uint64_t s, uint64_t k) const { return y[F * k + (F - 1 - s)]; }

  double filtered(const std::vector<double>& in, int64_t b, int64_t s) const {
    // The cubic asks for phases d − 1 to d + 2 with d in [0, F). One step into the neighbouring
    // frame therefore covers the −1 and ≥ F cases: phase −1 becomes phase F − 1 of frame b − 1.
    if (s < 0) {
      s += int64_t(F);
      b -= 1;
    } else if (s >= int64_t(F)) {
      s -= int64_t(F);
      b += 1;
    }
    double acc = 0.0;
    for (uint64_t k = 0; k < L; ++k) {
      const int64_t i = b + int64_t(k);
      // Input indices outside the buffer count as zero, which gives the silence before and after
      // the input.
      if (i >= 0 && i < int64_t(in.size())) acc += in[i] * tap(uint64_t(s), k);
    }
    return acc;
  }

  // Outputs 0 … count − 1 of one channel, the input followed by silence.
  std::vector<double> outputs(const std::vector<double>& in, uint64_t count) const {
    std::vector<double> out;
    // The read position starts half a filter length before the first frame and advances before
    // each output. With L = 48, F = 16 and ratio 16000/44100, the first t is −24 + 2.75625 =
    // −21.24375. That gives b = −22, d = floor(16 × 0.75625) = 12 and R = frac(−339.9) = 0.1.
    double t = -double(L / 2);
    for (uint64_t j = 0; j < count; ++j) {
      t += 1.0 / ratio;
      const double b = std::floor(t);
      const int64_t d = int64_t(std::floor(double(F) * (t - b)));
      const double R = t * double(F) - std::floor(t * double(F));
      const double U = filtered(in, int64_t(b), d - 1), V = filtered(in, int64_t(b), d),
                   W = filtered(in, int64_t(b), d + 1), X = filtered(in, int64_t(b), d + 2);
      // This cubic through the four phase values equals V at R = 0 and W at R = 1, so the output
      // varies continuously between table phases.
      out.push_back(V + R * (-U / 3 - V / 2 + W - X / 6) + R * R * ((U + W) / 2 - V) +
                    R * R * R * ((X - U) / 6 + (V - W) / 2));
    }
    return out;
  }

  // The dropped delay is half the filter length scaled by the ratio and truncated. With L = 256
  // and ratio 44100/48000 that is 117.6, giving the 117 checked below.
  uint64_t delay() const { return uint64_t(double(L) * ratio / 2.0); }
};

uint64_t reference_frame_count(uint64_t frames, uint32_t source, uint32_t target) {
  // Rounds half up: 3 frames at 16000 → 8000 gives (24000 + 8000) / 16000 = 2, and 1 frame at
  // 44100 → 16000 gives 38050 / 44100 = 0.
  return (frames * target + source / 2) / source;
}

// Drops the delay and keeps the output length of `frames` input frames, interleaved.
std::vector<double> reference_resample(const std::vector<float>& interleaved, uint32_t channels, uint32_t source,
                                       uint32_t target, const SincParams& params, uint64_t pad_frames) {
  const Reference ref(params, double(target) / double(source));
  const uint64_t frames = interleaved.size() / channels;
  const uint64_t kept = reference_frame_count(frames + pad_frames, source, target);
  // The model-sinc padding puts zero frames in front, but the result keeps the length of the
  // unpadded input. kept is never smaller, since the count grows with the frame count.
  const uint64_t wanted = std::min(kept, reference_frame_count(frames, source, target));
  std::vector<double> out(wanted * channels);
  for (uint32_t c = 0; c < channels; ++c) {
    std::vector<double> in(pad_frames, 0.0);
    for (uint64_t i = 0; i < frames; ++i) in.push_back(interleaved[i * channels + c]);
    // Computing delay + kept outputs and dropping the first delay outputs lines each output up
    // with the resampler's.
    const std::vector<double> all = ref.outputs(in, ref.delay() + kept);
    for (uint64_t i = 0; i < wanted; ++i) out[i * channels + c] = all[ref.delay() + i];
  }
  return out;
}

// Sines, a click and noise, within ±0.9.
std::vector<float> test_signal(uint64_t frames, uint32_t channels, uint32_t rate, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  std::vector<float> out(frames * channels);
  for (uint64_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      const double t = double(i) / rate;
      double v = 0.4 * std::sin(2 * std::numbers::pi * (440.0 + 110.0 * c) * t) +
                 0.2 * std::sin(2 * std::numbers::pi * 0.31 * rate * t);
      // A step of 0.3 on one frame gives a click that tests the filter's transient response.
      if (i == frames / 3) v += 0.3;
      out[i * channels + c] = float(v) + noise(gen);
    }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(DspErrorTest, CodesAndTextsInOrder) {
  const struct {
    DspError error;
    int code;
    const char* text;
  } rows[] = {
      {DspError::EmptyAudio, 0, "Audio contains no samples"},
      {DspError::UnsupportedChannels, 1, "Only mono and stereo audio are supported"},
      {DspError::InvalidSampleRate, 2, "Audio sample rate is outside the supported range"},
      {DspError::InvalidInterleaving, 3, "Audio does not contain complete interleaved frames"},
      {DspError::NonFiniteSamples, 4, "Audio contains non-finite samples"},
      {DspError::InvalidGain, 5, "Audio gain or ramp duration is invalid"},
      {DspError::Cancelled, 6, "Audio processing was cancelled"},
      {DspError::Resampling, 7, "Audio resampling failed"},
      {DspError::LengthOverflow, 8, "Audio length exceeds addressable memory"},
  };
  for (const auto& row : rows) {
    // The numeric codes follow declaration order 0 to 8, so reordering the enum breaks this row
    // table.
    EXPECT_EQ(static_cast<int>(row.error), row.code);
    EXPECT_EQ(dsp_error_text(row.error), row.text);
    // Chaining context puts the context first and joins it to the DSP text with ": ".
    Error chained = dsp_error_as_error(row.error).context("Resampling the clip");
    EXPECT_EQ(chained.to_string(), std::string("Resampling the clip: ") + row.text);
  }
}

TEST(ResampleLayoutTest, RefusalsInOrder) {
  const std::vector<float> seven(7, 0.0f), six(6, 0.0f), none;
  const struct {
    const std::vector<float>* samples;
    uint32_t channels, rate;
    DspResult<void> expected;
  } rows[] = {
      {&none, 3, 44100, std::unexpected(DspError::UnsupportedChannels)},
      {&seven, 0, 7999, std::unexpected(DspError::UnsupportedChannels)},
      {&seven, 2, 7999, std::unexpected(DspError::InvalidSampleRate)},
      {&seven, 2, 384001, std::unexpected(DspError::InvalidSampleRate)},
      {&seven, 2, 44100, std::unexpected(DspError::InvalidInterleaving)},
      {&six, 2, 8000, {}},
      {&six, 2, 384000, {}},
      {&seven, 1, 48000, {}},
      {&none, 2, 44100, {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(check_pcm_layout(*row.samples, row.channels, row.rate), row.expected)
        << row.channels << " channels at " << row.rate;
}

// Every operation checks the layout at the source rate, then at the target rate, before it
// looks at a sample or the flag.
TEST(ResampleLayoutTest, OperationsCheckSourceThenTarget) {
  // The input also holds a NaN and the flag is set. The expected results are still layout errors,
  // so layout checks come before any look at samples or the flag.
  const std::vector<float> seven = {0, 1, 2, 3, 4, 5, std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> none;
  CancelFlag cancelled;
  request_cancel(cancelled);
  const struct {
    const std::vector<float>* samples;
    uint32_t channels, source, target;
    DspError expected;
  } rows[] = {
      {&seven, 3, 44100, 16000, DspError::UnsupportedChannels},
      {&seven, 2, 7999, 16000, DspError::InvalidSampleRate},
      {&seven, 2, 44100, 384001, DspError::InvalidInterleaving},  // the source check ends first
      {&none, 2, 44100, 384001, DspError::InvalidSampleRate},
      {&none, 1, 44100, 7999, DspError::InvalidSampleRate},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.channels << " channels " << row.source << " to " << row.target);
    auto a = resample_interleaved(*row.samples, row.channels, row.source, row.target, cancelled, kProductSincParams);
    auto b = resample_model_sinc(*row.samples, row.channels, row.source, row.target);
    auto c = resample_model_sinc_cancellable(*row.samples, row.channels, row.source, row.target, cancelled);
    EXPECT_EQ(a, std::unexpected(row.expected));
    EXPECT_EQ(b, std::unexpected(row.expected));
    EXPECT_EQ(c, std::unexpected(row.expected));
  }
}

TEST(ResampleLengthTest, OutputFramesRoundHalfUp) {
  const struct {
    uint64_t frames;
    uint32_t source, target;
    DspResult<uint64_t> expected;
  } rows[] = {
      {441000, 44100, 16000, 160000},
      {441000, 48000, 16000, 147000},
      {1, 44100, 16000, 0},  // (16000 + 22050) ÷ 44100
      {3, 16000, 8000, 2},   // 1.5 rounds up
      {std::numeric_limits<uint64_t>::max() / 16000 + 1, 44100, 16000, std::unexpected(DspError::LengthOverflow)},
      {std::numeric_limits<uint64_t>::max() / 16000, 44100, 16000, std::unexpected(DspError::LengthOverflow)},
  };
  for (const auto& row : rows)
    EXPECT_EQ(resampled_frame_count(row.frames, row.source, row.target), row.expected) << row.frames;
}

TEST(ResampleLengthTest, ModelSincPaddingAndDelay) {
  const struct {
    uint32_t source;
    uint64_t pad, delay;
  } rows[] = {{44100, 24, 8}, {48000, 26, 8}, {32000, 25, 12}, {22050, 24, 17}, {8000, 24, 48}, {384000, 47, 1}};
  for (const auto& row : rows) {
    EXPECT_EQ(model_sinc_front_padding(row.source, 16000), row.pad) << row.source;
    // By the reference rule L × ratio ÷ 2, the 8000 Hz row's delay of 48 matches a rounded model
    // length of 48, and 48 × 16000/44100 ÷ 2 = 8.7 truncates to 8.
    EXPECT_EQ(sinc_output_delay(kModelSincParams, 16000.0 / row.source), row.delay) << row.source;
  }
  EXPECT_EQ(sinc_output_delay(kProductSincParams, 44100.0 / 48000.0), 117u);
  EXPECT_EQ(sinc_output_delay(SincParams{250, 0.9f, 16}, 1.0), 128u);  // 250 taps act as 256
}

// ---------------------------------------------------------------------------------------------

struct RatioCase {
  const char* set;
  uint32_t channels, source, target;
  uint64_t frames;
};

void PrintTo(const RatioCase& c, std::ostream* os) {
  *os << c.set << " set, " << c.channels << " channels, " << c.source << " to " << c.target << " Hz";
}

class ResampleReferenceTest : public testing::TestWithParam<RatioCase> {};

TEST_P(ResampleReferenceTest, MatchesTheDefinitionWithinSinglePrecision) {
  const RatioCase& c = GetParam();
  // The seed depends on the rates, so each case gets a different noise sequence.
  const bool model = std::string(c.set) == "model";
  const SincParams params = model ? kModelSincParams : kProductSincParams;
  const std::vector<float> in = test_signal(c.frames, c.channels, c.source, c.source + c.target);
  CancelFlag flag;
  auto got = model ? resample_model_sinc(in, c.channels, c.source, c.target)
                   : resample_interleaved(in, c.channels, c.source, c.target, flag, params);
  ASSERT_TRUE(got.has_value());
  // The product set gets no front padding, so the reference sees the input as it is.
  const uint64_t pad = model ? model_sinc_front_padding(c.source, c.target) : 0;
  const std::vector<double> want = reference_resample(in, c.channels, c.source, c.target, params, pad);
  ASSERT_EQ(got->size(), want.size());
  ASSERT_EQ(got->size(), reference_frame_count(c.frames, c.source, c.target) * c.channels);
  double worst = 0.0;
  uint64_t worst_at = 0;
  for (uint64_t i = 0; i < want.size(); ++i) {
    const double e = std::abs(double((*got)[i]) - want[i]);
    if (e > worst) worst = e, worst_at = i;
  }
  // A limit of 2e-5 allows float rounding in a filter of up to 256 taps, but no difference in
  // indexing or phase.
  EXPECT_LT(worst, 2e-5) << "at sample " << worst_at << " of " << want.size();
  // The cancellable form computes exactly the same samples.
  if (model) {
    auto again = resample_model_sinc_cancellable(in, c.channels, c.source, c.target, flag);
    ASSERT_TRUE(again.has_value());
    // Exact equality is required here, not the tolerance used above.
    EXPECT_EQ(*again, *got);
  }
}

INSTANTIATE_TEST_SUITE_P(Ratios, ResampleReferenceTest,
                         testing::Values(RatioCase{"product", 2, 44100, 16000, 5000},
                                         RatioCase{"product", 2, 48000, 44100, 3000},
                                         RatioCase{"product", 1, 8000, 384000, 1200},
                                         RatioCase{"product", 1, 22050, 16000, 2600},
                                         RatioCase{"model", 1, 44100, 16000, 5000},
                                         RatioCase{"model", 2, 48000, 44100, 3000},
                                         RatioCase{"model", 1, 8000, 384000, 1200},
                                         RatioCase{"model", 2, 22050, 16000, 2600}),
                         [](const testing::TestParamInfo<RatioCase>& info) {
                           // The set name is part of the test name so that the product and model
                           // cases for the same rates get distinct names.
                           return std::string(info.param.set) + "_" + std::to_string(info.param.channels) + "ch_" +
                                  std::to_string(info.param.source) + "_" + std::to_string(info.param.target);
                         });

// An impulse at input frame m is centred where the read position puts its time: output j looks
// at input time (j + 1) ÷ ratio − 1 + 1/F, and the first `delay` outputs are dropped (after
// `pad` zero frames in front, for the model-sinc operations).
TEST(ResampleImpulseTest, PeakLandsWhereTheDelayDropPutsIt) {
  const struct {
    bool model;
    uint32_t source, target;
    uint64_t frames, m;
  } rows[] = {
      {false, 8000, 16000, 3000, 1000},   {false, 48000, 44100, 3000, 1500}, {false, 22050, 44100, 2000, 777},
      {true, 44100, 16000, 6000, 2205},   {true, 8000, 16000, 3000, 1000},   {true, 16000, 48000, 2000, 900},
      {true, 48000, 16000, 9000, 4500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.model ? "model " : "product ") << row.source << " to " << row.target);
    std::vector<float> in(row.frames, 0.0f);
    in[row.m] = 1.0f;
    const SincParams params = row.model ? kModelSincParams : kProductSincParams;
    const double ratio = double(row.target) / row.source;
    const double F = params.oversampling_factor;
    const uint64_t pad = row.model ? model_sinc_front_padding(row.source, row.target) : 0;
    const uint64_t delay = sinc_output_delay(params, ratio);
    // Solving the read-position rule for output j, after pad zero frames, gives j = (m + pad + 1 −
    // 1/F) × ratio − 1, less the dropped delay. For the model 8000 → 16000 row, with pad 24 and
    // delay 48 from the table above, that is (1025 − 1/F) × 2 − 49.
    const double centre = (double(row.m + pad) + 1.0 - 1.0 / F) * ratio - 1.0 - double(delay);
    // If the centre fell midway between two outputs, either one could hold the peak and the test
    // would be ambiguous.
    ASSERT_LT(std::abs(centre - std::round(centre)), 0.3) << "the case must have a clear nearest output";
    auto out = row.model ? resample_model_sinc(in, 1, row.source, row.target)
                         : resample_interleaved(in, 1, row.source, row.target, CancelFlag(), params);
    ASSERT_TRUE(out.has_value());
    // `max_element` returns the first of any equal maxima.
    const auto peak = std::max_element(out->begin(), out->end()) - out->begin();
    EXPECT_EQ(peak, int64_t(std::round(centre)));
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ResampleEdgeTest, EqualRatesCopyEmptyStaysEmptyNonFiniteRefused) {
  const std::vector<float> in = test_signal(9000, 2, 44100, 7);
  CancelFlag flag;
  auto a = resample_interleaved(in, 2, 44100, 44100, flag, kProductSincParams);
  auto b = resample_model_sinc(in, 2, 44100, 44100);
  auto c = resample_model_sinc_cancellable(in, 2, 44100, 44100, flag);
  ASSERT_TRUE(a && b && c);
  for (const auto* copy : {&*a, &*b, &*c}) {
    ASSERT_EQ(copy->size(), in.size());
    // A bitwise comparison is used because equal rates must return the input unchanged, not merely
    // values within a tolerance.
    EXPECT_EQ(0, std::memcmp(copy->data(), in.data(), in.size() * sizeof(float)));
  }

  const std::vector<float> none;
  EXPECT_EQ(resample_interleaved(none, 2, 44100, 16000, flag, kProductSincParams), std::vector<float>{});
  EXPECT_EQ(resample_model_sinc(none, 1, 44100, 16000), std::vector<float>{});

  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()})
    for (uint32_t target : {44100u, 16000u}) {
      std::vector<float> dirty = in;
      dirty[12345] = bad;
      const auto refused = std::unexpected(DspError::NonFiniteSamples);
      EXPECT_EQ(resample_interleaved(dirty, 2, 44100, target, flag, kProductSincParams), refused);
      EXPECT_EQ(resample_model_sinc(dirty, 2, 44100, target), refused);
      EXPECT_EQ(resample_model_sinc_cancellable(dirty, 2, 44100, target, flag), refused);
    }
}

TEST(ResampleEdgeTest, SettingsThatCannotBuildAResampler) {
  const std::vector<float> in(4000, 0.25f);
  for (SincParams params :
       {SincParams{0, 0.9f, 256}, SincParams{48, 0.9f, 0}, SincParams{48, 0.9f, 1}, SincParams{1000, 0.9f, 16}})
    EXPECT_EQ(resample_interleaved(in, 1, 44100, 16000, CancelFlag(), params),
              std::unexpected(DspError::Resampling));
  // The same settings are not looked at when there is nothing to resample.
  EXPECT_TRUE(resample_interleaved(in, 1, 16000, 16000, CancelFlag(), SincParams{0, 0.9f, 0}).has_value());
}

// A short input that ends within the first chunk, and one frame that resamples to nothing.
TEST(ResampleEdgeTest, ShortInputs) {
  const std::vector<float> one = {0.5f};
  // One frame at 44100 → 16000 rounds to (16000 + 22050) / 44100 = 0 output frames, so the result
  // is empty rather than an error.
  auto none = resample_model_sinc(one, 1, 44100, 16000);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const std::vector<float> in = test_signal(37, 2, 16000, 3);
  // 37 frames at 16000 → 44100 fall inside the first 1024-frame input chunk.
  auto got = resample_interleaved(in, 2, 16000, 44100, CancelFlag(), kProductSincParams);
  ASSERT_TRUE(got.has_value());
  const std::vector<double> want = reference_resample(in, 2, 16000, 44100, kProductSincParams, 0);
  ASSERT_EQ(got->size(), want.size());
  for (uint64_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 2e-5) << i;
}

// ---------------------------------------------------------------------------------------------

TEST(CheckResampledFiniteTest, BlocksAndFlag) {
  std::vector<float> samples(8192 * 2 + 5, 0.5f);
  CancelFlag clear, set;
  request_cancel(set);
  EXPECT_TRUE(check_resampled_finite(samples, clear).has_value());
  // Empty input has no block to check, so the set flag is never read and the call succeeds.
  EXPECT_TRUE(check_resampled_finite({}, set).has_value());  // no block, no look at the flag
  EXPECT_EQ(check_resampled_finite(samples, set), std::unexpected(DspError::Cancelled));
  samples.back() = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(check_resampled_finite(samples, clear), std::unexpected(DspError::NonFiniteSamples));
  // With the NaN still present, the set flag wins, so the flag is polled before that block's
  // samples are checked.
  EXPECT_EQ(check_resampled_finite(samples, set), std::unexpected(DspError::Cancelled));
  samples.back() = std::numeric_limits<float>::max();
  // The last sample becomes the largest finite float, which must pass. Negative infinity moves
  // into the first block instead.
  samples[8191] = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(check_resampled_finite(samples, clear), std::unexpected(DspError::NonFiniteSamples));
}

// Rounds up: a partial last block counts as one.
uint64_t blocks(uint64_t samples) { return (samples + kFiniteCheckBlock - 1) / kFiniteCheckBlock; }

// Runs an operation once to see its polls, then once per poll, stopping it there.
struct PollCase {
  bool model;
  uint32_t channels, source, target;
  uint64_t frames;
};

void PrintTo(const PollCase& c, std::ostream* os) {
  *os << (c.model ? "model sinc, " : "product set, ") << c.channels << " channels, " << c.source << " to "
      << c.target << " Hz, " << c.frames << " frames";
}

class ResampleCancelTest : public testing::TestWithParam<PollCase> {};

TEST_P(ResampleCancelTest, StopsAtEveryPoll) {
  const PollCase& c = GetParam();
  const std::vector<float> in = test_signal(c.frames, c.channels, c.source, 11);
  auto run = [&](const CancelPoll& poll) {
    return c.model ? resample_model_sinc_polled(in, c.channels, c.source, c.target, poll)
                   : resample_interleaved_polled(in, c.channels, c.source, c.target, poll, kProductSincParams);
  };
  std::vector<CancelPoint> seen;
  // The first run never cancels and records every poll. It also supplies the flush count, which
  // the test does not predict.
  auto full = run([&](CancelPoint p) {
    seen.push_back(p);
    return false;
  });
  ASSERT_TRUE(full.has_value());

  // The polls, in order: input blocks, padded-input blocks (model sinc), input chunks, flush
  // calls, result blocks.
  const uint64_t pad = c.model ? model_sinc_front_padding(c.source, c.target) : 0;
  const uint64_t fed = c.frames + pad;
  const uint64_t result = reference_frame_count(fed, c.source, c.target) * c.channels;
  std::vector<CancelPoint> expected(blocks(in.size()), CancelPoint::InputBlock);
  if (c.model) expected.insert(expected.end(), blocks(fed * c.channels), CancelPoint::PaddedInputBlock);
  // Input is fed in chunks of 1024 frames of the padded length, with one poll per chunk including
  // a final partial chunk.
  expected.insert(expected.end(), (fed + 1023) / 1024, CancelPoint::InputChunk);
  const auto flushes = std::count(seen.begin(), seen.end(), CancelPoint::FlushCall);
  expected.insert(expected.end(), flushes, CancelPoint::FlushCall);
  expected.insert(expected.end(), blocks(result), CancelPoint::ResultBlock);
  EXPECT_EQ(seen, expected);

  for (uint64_t stop = 0; stop < seen.size(); ++stop) {
    uint64_t polls = 0;
    // Answering true at poll number stop must give `Cancelled` after exactly stop + 1 polls. The
    // operation therefore stops at the first true answer and never polls again.
    auto got = run([&](CancelPoint) { return polls++ == stop; });
    EXPECT_EQ(got, std::unexpected(DspError::Cancelled)) << "poll " << stop;
    EXPECT_EQ(polls, stop + 1) << "poll " << stop;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, ResampleCancelTest,
                         testing::Values(PollCase{false, 2, 48000, 44100, 5000},  // ends on a partial chunk
                                         PollCase{false, 1, 44100, 16000, 20480},  // whole chunks only
                                         PollCase{true, 2, 44100, 16000, 9000},
                                         PollCase{true, 1, 8000, 16000, 9000}));

TEST(ResampleCancelTest, FlagStopsTheCancellableOperationsOnly) {
  const std::vector<float> in = test_signal(3000, 1, 44100, 5);
  CancelFlag set;
  request_cancel(set);
  EXPECT_EQ(resample_interleaved(in, 1, 44100, 16000, set, kProductSincParams),
            std::unexpected(DspError::Cancelled));
  // The equal-rate copy also reads the flag, so it is cancelled too.
  EXPECT_EQ(resample_interleaved(in, 1, 44100, 44100, set, kProductSincParams),
            std::unexpected(DspError::Cancelled));
  EXPECT_EQ(resample_model_sinc_cancellable(in, 1, 44100, 16000, set), std::unexpected(DspError::Cancelled));
  // `resample_model_sinc` takes no flag, so it runs to completion.
  EXPECT_TRUE(resample_model_sinc(in, 1, 44100, 16000).has_value());
}

}  // namespace
}  // namespace tamberlin
