#include "dsp/resample.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "dsp/lanes.h"

namespace tamberlin {

std::string_view dsp_error_text(DspError error) {
  switch (error) {
    case DspError::EmptyAudio: return "Audio contains no samples";
    case DspError::UnsupportedChannels: return "Only mono and stereo audio are supported";
    case DspError::InvalidSampleRate: return "Audio sample rate is outside the supported range";
    case DspError::InvalidInterleaving: return "Audio does not contain complete interleaved frames";
    case DspError::NonFiniteSamples: return "Audio contains non-finite samples";
    case DspError::InvalidGain: return "Audio gain or ramp duration is invalid";
    case DspError::Cancelled: return "Audio processing was cancelled";
    case DspError::Resampling: return "Audio resampling failed";
    case DspError::LengthOverflow: return "Audio length exceeds addressable memory";
  }
  return "Audio processing failed";
}

Error dsp_error_as_error(DspError error) { return Error(dsp_error_text(error)); }

namespace {

constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 384000;

// One read position t, taken apart: the output interpolates between phases phase − 1 … phase + 2
// of `frame`, `fraction` of the way from `phase` to phase + 1.
struct ReadPoint {
  int64_t frame = 0;      // ⌊t⌋, relative to the start of the current chunk
  uint32_t phase = 0;     // ⌊F × (t − ⌊t⌋)⌋
  float fraction = 0.0f;  // fractional part of t × F
};

[[gnu::always_inline]] inline float cubic(float r, float u, float v, float w, float x) {
  const float a0 = v;
  const float a1 = -u / 3.0f - v / 2.0f + w - x / 6.0f;
  const float a2 = (u + w) / 2.0f - v;
  const float a3 = (x - u) / 6.0f + (v - w) / 2.0f;
  const float r2 = r * r;
  const float r3 = r2 * r;
  return a0 + r * a1 + r2 * a2 + r3 * a3;
}

[[gnu::always_inline]] inline float lane_sum(const Lanes8& a) {
  const Lanes4 lo = __builtin_shufflevector(a, a, 0, 1, 2, 3);
  const Lanes4 hi = __builtin_shufflevector(a, a, 4, 5, 6, 7);
  const Lanes4 s = lo + hi;
  return (s[0] + s[2]) + (s[1] + s[3]);
}

// Source frame and phase of the four points, phases outside 0..F-1 moved to the neighbouring
// frame.
[[gnu::always_inline]] inline void point_taps(const ReadPoint& p, uint32_t L, uint32_t F, const float* taps,
                                             int64_t (&frames)[4], const float* (&rows)[4]) {
  for (int i = 0; i < 4; ++i) {
    int64_t frame = p.frame;
    int64_t phase = int64_t(p.phase) - 1 + i;
    if (phase < 0) {
      phase += F;
      frame -= 1;
    } else if (phase >= int64_t(F)) {
      phase -= F;
      frame += 1;
    }
    frames[i] = frame;
    rows[i] = taps + uint64_t(phase) * L;
  }
}

// Outputs for read points [lo, hi) of one channel, written to out[(i - lo) * stride].
// `in` points at frame 0 of the current chunk (earlier frames are the kept history).
TAMBERLIN_KERNEL_CLONES
void filter_mono(const ReadPoint* points, uint64_t lo, uint64_t hi, const float* in, const float* taps, uint32_t L,
                 uint32_t F, float* out, uint64_t stride) {
  for (uint64_t i = lo; i < hi; ++i) {
    int64_t frames[4];
    const float* rows[4];
    point_taps(points[i], L, F, taps, frames, rows);
    const float* x0 = in + frames[0];
    const float* x1 = in + frames[1];
    const float* x2 = in + frames[2];
    const float* x3 = in + frames[3];
    Lanes8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (uint32_t k = 0; k < L; k += 8) {
      Lanes8 p0 = load8(x0 + k) * load8(rows[0] + k);
      Lanes8 p1 = load8(x1 + k) * load8(rows[1] + k);
      Lanes8 p2 = load8(x2 + k) * load8(rows[2] + k);
      Lanes8 p3 = load8(x3 + k) * load8(rows[3] + k);
      a0 = a0 + p0;
      a1 = a1 + p1;
      a2 = a2 + p2;
      a3 = a3 + p3;
    }
    out[(i - lo) * stride] = cubic(points[i].fraction, lane_sum(a0), lane_sum(a1), lane_sum(a2), lane_sum(a3));
  }
}

// Two channels at once: each table row is loaded once for both. Writes interleaved pairs.
TAMBERLIN_KERNEL_CLONES
void filter_stereo(const ReadPoint* points, uint64_t lo, uint64_t hi, const float* in0, const float* in1,
                   const float* taps, uint32_t L, uint32_t F, float* out) {
  for (uint64_t i = lo; i < hi; ++i) {
    int64_t frames[4];
    const float* rows[4];
    point_taps(points[i], L, F, taps, frames, rows);
    Lanes8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    Lanes8 b0 = {}, b1 = {}, b2 = {}, b3 = {};
    for (uint32_t k = 0; k < L; k += 8) {
      const Lanes8 t0 = load8(rows[0] + k), t1 = load8(rows[1] + k), t2 = load8(rows[2] + k),
                   t3 = load8(rows[3] + k);
      Lanes8 p0 = load8(in0 + frames[0] + k) * t0;
      Lanes8 p1 = load8(in0 + frames[1] + k) * t1;
      Lanes8 p2 = load8(in0 + frames[2] + k) * t2;
      Lanes8 p3 = load8(in0 + frames[3] + k) * t3;
      Lanes8 q0 = load8(in1 + frames[0] + k) * t0;
      Lanes8 q1 = load8(in1 + frames[1] + k) * t1;
      Lanes8 q2 = load8(in1 + frames[2] + k) * t2;
      Lanes8 q3 = load8(in1 + frames[3] + k) * t3;
      a0 = a0 + p0;
      a1 = a1 + p1;
      a2 = a2 + p2;
      a3 = a3 + p3;
      b0 = b0 + q0;
      b1 = b1 + q1;
      b2 = b2 + q2;
      b3 = b3 + q3;
    }
    const float r = points[i].fraction;
    out[2 * (i - lo)] = cubic(r, lane_sum(a0), lane_sum(a1), lane_sum(a2), lane_sum(a3));
    out[2 * (i - lo) + 1] = cubic(r, lane_sum(b0), lane_sum(b1), lane_sum(b2), lane_sum(b3));
  }
}

// Sinc length rounded up to a multiple of 8.
uint64_t padded_sinc_len(uint32_t sinc_len) { return (uint64_t(sinc_len) + 7) / 8 * 8; }

// ⌊L × ratio ÷ 2⌋ output frames, converted with saturation.
uint64_t delay_frames(uint64_t L, double ratio) {
  const double d = double(L) * ratio / 2.0;
  if (!(d < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return d > 0.0 ? uint64_t(d) : 0;
}

// The interpolation table: F phases of L taps, phase s at taps[s × L].
std::vector<float> make_sinc_table(uint32_t L, uint32_t F, float cutoff) {
  const uint64_t N = uint64_t(L) * F;
  const float n_f = float(N);
  const float pi = std::numbers::pi_v<float>;
  std::vector<float> y(N);
  const int64_t half = int64_t(N / 2);
  float sum = 0.0f;
  for (uint64_t x = 0; x < N; ++x) {
    const float xf = float(x);
    const float bh = 0.35875f - 0.48829f * std::cos(2.0f * pi * xf / n_f) + 0.14128f * std::cos(4.0f * pi * xf / n_f) -
                     0.01168f * std::cos(6.0f * pi * xf / n_f);
    const float w = bh * bh;
    const float arg = float(int64_t(x) - half) * cutoff / float(F);
    const float s = arg == 0.0f ? 1.0f : std::sin(pi * arg) / (pi * arg);
    y[x] = w * s;
    sum += y[x];
  }
  sum /= float(F);
  std::vector<float> taps(N);
  for (uint64_t p = 0; p < L; ++p)
    for (uint64_t n = 0; n < F; ++n) taps[(F - 1 - n) * L + p] = y[F * p + n] / sum;
  return taps;
}

// Work below this many multiply-adds per process call stays on the calling thread.
constexpr uint64_t kParallelWork = uint64_t(1) << 19;
// Read points per task on the work pool.
constexpr uint64_t kPointsPerTask = 64;

// The resampler: a fixed ratio, a table, and a window over the stream fed so far. Each call
// takes one chunk of 1024 frames (a shorter one completed with zeros) and makes every output
// whose frames have all arrived. Output j sits at read position −L/2 + (j + 1) ÷ ratio.
class SincResampler {
 public:
  static DspResult<SincResampler> make(double ratio, const SincParams& params, uint64_t chunk, uint32_t channels) {
    // The four points reach one phase back and two ahead, so a table needs two phases at least.
    if (!(ratio > 0.0) || !std::isfinite(ratio) || params.sinc_len == 0 || params.oversampling_factor < 2 ||
        channels == 0 || channels > 2)
      return std::unexpected(DspError::Resampling);
    const uint64_t L = padded_sinc_len(params.sinc_len);
    const double step = 1.0 / ratio;
    // The window keeps 2L frames of history; one chunk must hold a whole filter and a step.
    if (L > (uint64_t(1) << 16) || params.oversampling_factor > (uint32_t(1) << 16) ||
        double(2 * L + 2) + std::ceil(step) > double(chunk))
      return std::unexpected(DspError::Resampling);
    const float cutoff = ratio >= 1.0 ? params.f_cutoff : params.f_cutoff * float(ratio);
    SincResampler r;
    r.L_ = uint32_t(L);
    r.F_ = params.oversampling_factor;
    r.ratio_ = ratio;
    r.step_ = step;
    r.chunk_ = chunk;
    r.channels_ = channels;
    r.history_ = 2 * L;
    r.taps_ = make_sinc_table(r.L_, r.F_, cutoff);
    r.position_ = -double(L / 2);
    r.window_.assign(channels, std::vector<float>(r.history_ + chunk, 0.0f));
    return r;
  }

  uint64_t delay() const { return delay_frames(L_, ratio_); }

  uint64_t produced() const { return produced_; }

  // Feeds `frames` ≤ chunk frames of each channel (channel c at in[c]) and makes the outputs
  // they complete. Outputs with index in [keep_lo, keep_hi) are written interleaved to
  // out[(j − keep_lo) × channels + c]; the others are counted and dropped unmade.
  void process(const float* const* in, uint64_t frames, uint64_t keep_lo, uint64_t keep_hi, float* out) {
    for (uint32_t c = 0; c < channels_; ++c) {
      float* w = window_[c].data();
      std::memmove(w, w + chunk_, history_ * sizeof(float));
      if (frames) std::memcpy(w + history_, in[c], frames * sizeof(float));
      std::fill(w + history_ + frames, w + history_ + chunk_, 0.0f);
    }
    // Read positions of this call: an output is made when its last frame, ⌊t⌋ + L, lies in
    // the chunk.
    points_.clear();
    const double limit = double(chunk_) - double(L_) - 1.0;
    const double F = double(F_);
    for (;;) {
      const double t = position_ + step_;
      const double b = std::floor(t);
      if (b > limit) break;
      position_ = t;
      ReadPoint p;
      p.frame = int64_t(b);
      p.phase = std::min<uint32_t>(uint32_t(F * (t - b)), F_ - 1);
      const double tf = t * F;
      p.fraction = float(tf - std::floor(tf));
      points_.push_back(p);
    }
    position_ -= double(chunk_);
    // Keep only the wanted outputs.
    const uint64_t first = produced_;
    const uint64_t count = points_.size();
    produced_ += count;
    const uint64_t lo = std::clamp(keep_lo, first, first + count) - first;
    const uint64_t hi = std::clamp(keep_hi, first, first + count) - first;
    if (lo < hi) run(lo, hi, out + (first + lo - keep_lo) * channels_);
  }

 private:
  SincResampler() = default;

  void run(uint64_t lo, uint64_t hi, float* out) const {
    const uint64_t work = (hi - lo) * channels_ * 4 * L_;
    if (work < kParallelWork) {
      run_range(lo, hi, out);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<uint64_t>(lo, hi, kPointsPerTask),
                      [&](const tbb::blocked_range<uint64_t>& range) {
                        run_range(range.begin(), range.end(), out + (range.begin() - lo) * channels_);
                      });
  }

  void run_range(uint64_t lo, uint64_t hi, float* out) const {
    if (channels_ == 1)
      filter_mono(points_.data(), lo, hi, window_[0].data() + history_, taps_.data(), L_, F_, out, 1);
    else
      filter_stereo(points_.data(), lo, hi, window_[0].data() + history_, window_[1].data() + history_,
                    taps_.data(), L_, F_, out);
  }

  uint32_t L_ = 0;
  uint32_t F_ = 0;
  double ratio_ = 1.0;
  double step_ = 1.0;
  uint64_t chunk_ = 0;
  uint32_t channels_ = 0;
  uint64_t history_ = 0;
  std::vector<float> taps_;
  double position_ = 0.0;  // read position of the last output, relative to the current chunk
  uint64_t produced_ = 0;
  std::vector<std::vector<float>> window_;
  std::vector<ReadPoint> points_;
};

bool never_cancelled(CancelPoint) { return false; }

// Finite check in blocks of 8192 samples, polling before each block, over `zeros` zero samples
// followed by `samples` (the model-sinc operations' padded input is never built whole).
DspResult<void> check_finite_blocks(std::span<const float> samples, const CancelPoll& poll, CancelPoint point,
                                    uint64_t zeros = 0) {
  const uint64_t count = zeros + samples.size();
  for (uint64_t start = 0; start < count; start += kFiniteCheckBlock) {
    if (poll(point)) return std::unexpected(DspError::Cancelled);
    const uint64_t end = std::min<uint64_t>(count, start + kFiniteCheckBlock);
    uint32_t bad = 0;
    for (uint64_t i = std::max(start, zeros); i < end; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &samples[i - zeros], sizeof(bits));
      bad |= uint32_t((bits & 0x7f800000u) == 0x7f800000u);
    }
    if (bad) return std::unexpected(DspError::NonFiniteSamples);
  }
  return {};
}

DspResult<void> layout_of(uint64_t count, uint32_t channels, uint32_t rate) {
  if (channels != 1 && channels != 2) return std::unexpected(DspError::UnsupportedChannels);
  if (rate < kMinRate || rate > kMaxRate) return std::unexpected(DspError::InvalidSampleRate);
  if (count % channels != 0) return std::unexpected(DspError::InvalidInterleaving);
  return {};
}

DspResult<void> layout_at_both_rates(uint64_t count, uint32_t channels, uint32_t source_rate, uint32_t target_rate) {
  if (auto ok = layout_of(count, channels, source_rate); !ok) return ok;
  return layout_of(count, channels, target_rate);
}

// Construct, delay, feed in chunks, flush, and interleave frames delay … delay + out_frames − 1.
// The input is `pad` zero frames followed by `samples`.
DspResult<std::vector<float>> run_resampler(std::span<const float> samples, uint64_t pad, uint32_t channels,
                                            uint32_t source_rate, uint32_t target_rate, const SincParams& params,
                                            uint64_t out_frames, const CancelPoll& poll) {
  const double ratio = double(target_rate) / double(source_rate);
  auto made = SincResampler::make(ratio, params, kResamplerChunkFrames, channels);
  if (!made) return std::unexpected(made.error());
  SincResampler& resampler = *made;
  const uint64_t delay = resampler.delay();
  if (delay > std::numeric_limits<uint64_t>::max() - out_frames) return std::unexpected(DspError::LengthOverflow);
  const uint64_t total = delay + out_frames;
  if (out_frames > std::numeric_limits<uint64_t>::max() / channels) return std::unexpected(DspError::LengthOverflow);
  std::vector<float> out(out_frames * channels);

  const uint64_t frames = pad + samples.size() / channels;
  std::array<std::vector<float>, 2> split;
  for (uint32_t c = 0; c < channels; ++c) split[c].resize(kResamplerChunkFrames);
  const float* heads[2] = {split[0].data(), split[1].data()};
  for (uint64_t p = 0; p < frames;) {
    if (poll(CancelPoint::InputChunk)) return std::unexpected(DspError::Cancelled);
    const uint64_t n = std::min(frames - p, kResamplerChunkFrames);
    for (uint64_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < channels; ++c)
        split[c][i] = p + i < pad ? 0.0f : samples[(p + i - pad) * channels + c];
    resampler.process(heads, n, delay, total, out.data());
    p += n;
  }
  while (resampler.produced() < total) {
    if (poll(CancelPoint::FlushCall)) return std::unexpected(DspError::Cancelled);
    resampler.process(heads, 0, delay, total, out.data());
  }
  return out;
}

}  // namespace

DspResult<void> check_pcm_layout(std::span<const float> samples, uint32_t channels, uint32_t rate) {
  return layout_of(samples.size(), channels, rate);
}

DspResult<void> check_resampled_finite(std::span<const float> samples, const CancelFlag& cancel) {
  return check_finite_blocks(samples, [&](CancelPoint) { return is_cancelled(cancel); }, CancelPoint::ResultBlock);
}

DspResult<uint64_t> resampled_frame_count(uint64_t frames, uint32_t source_rate, uint32_t target_rate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (source_rate == 0) return std::unexpected(DspError::InvalidSampleRate);
  if (target_rate != 0 && frames > kMax / target_rate) return std::unexpected(DspError::LengthOverflow);
  const uint64_t scaled = frames * target_rate;
  const uint64_t half = source_rate / 2;
  if (scaled > kMax - half) return std::unexpected(DspError::LengthOverflow);
  return (scaled + half) / source_rate;
}

uint64_t sinc_output_delay(const SincParams& params, double ratio) {
  return delay_frames(padded_sinc_len(params.sinc_len), ratio);
}

uint64_t model_sinc_front_padding(uint32_t source_rate, uint32_t target_rate) {
  const double r = double(target_rate) / double(source_rate);
  const uint64_t k = uint64_t(double(kModelSincParams.sinc_len) * r * 0.5) + 1;
  const double pad = std::round(double(k) / r - 1.0);
  return pad > 0.0 ? uint64_t(pad) : 0;
}

DspResult<std::vector<float>> resample_interleaved_polled(std::span<const float> samples, uint32_t channels,
                                                          uint32_t source_rate, uint32_t target_rate,
                                                          const CancelPoll& poll, const SincParams& params) {
  // 1-2. layout at both rates; nothing to do for no samples
  if (auto ok = layout_at_both_rates(samples.size(), channels, source_rate, target_rate); !ok)
    return std::unexpected(ok.error());
  if (samples.empty()) return std::vector<float>{};
  // 3-4. finite input; equal rates copy it
  if (auto ok = check_finite_blocks(samples, poll, CancelPoint::InputBlock); !ok) return std::unexpected(ok.error());
  if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  // 5-11. output length, then the resampler
  const uint64_t frames = samples.size() / channels;
  auto out_frames = resampled_frame_count(frames, source_rate, target_rate);
  if (!out_frames) return std::unexpected(out_frames.error());
  auto out = run_resampler(samples, 0, channels, source_rate, target_rate, params, *out_frames, poll);
  if (!out) return out;
  // 12. finite result
  if (auto ok = check_finite_blocks(*out, poll, CancelPoint::ResultBlock); !ok) return std::unexpected(ok.error());
  return out;
}

DspResult<std::vector<float>> resample_model_sinc_polled(std::span<const float> samples, uint32_t channels,
                                                         uint32_t source_rate, uint32_t target_rate,
                                                         const CancelPoll& poll) {
  // 1-2. layout at both rates; nothing to do for no samples
  if (auto ok = layout_at_both_rates(samples.size(), channels, source_rate, target_rate); !ok)
    return std::unexpected(ok.error());
  if (samples.empty()) return std::vector<float>{};
  // 3-4. finite input; equal rates copy it
  if (auto ok = check_finite_blocks(samples, poll, CancelPoint::InputBlock); !ok) return std::unexpected(ok.error());
  if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  // 5-6. front padding and the unpadded output length
  const uint64_t pad = model_sinc_front_padding(source_rate, target_rate);
  const uint64_t frames = samples.size() / channels;
  auto out_frames = resampled_frame_count(frames, source_rate, target_rate);
  if (!out_frames) return std::unexpected(out_frames.error());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (*out_frames > kMax / channels || pad > kMax / channels) return std::unexpected(DspError::LengthOverflow);
  const uint64_t pad_samples = pad * channels;
  if (pad_samples > kMax - samples.size()) return std::unexpected(DspError::LengthOverflow);
  // 7-8. the padded input (pad zero frames, then the input), checked again
  if (auto ok = layout_at_both_rates(pad_samples + samples.size(), channels, source_rate, target_rate); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_finite_blocks(samples, poll, CancelPoint::PaddedInputBlock, pad_samples); !ok)
    return std::unexpected(ok.error());
  // 9-10. the resampler over the padded input
  auto padded_frames = resampled_frame_count(pad + frames, source_rate, target_rate);
  if (!padded_frames) return std::unexpected(padded_frames.error());
  auto out = run_resampler(samples, pad, channels, source_rate, target_rate, kModelSincParams, *padded_frames, poll);
  if (!out) return out;
  // 11-12. finite result, cut to the unpadded input's length
  if (auto ok = check_finite_blocks(*out, poll, CancelPoint::ResultBlock); !ok) return std::unexpected(ok.error());
  out->resize(std::min<uint64_t>(*out_frames * channels, out->size()));
  return out;
}

DspResult<std::vector<float>> resample_interleaved(std::span<const float> samples, uint32_t channels,
                                                   uint32_t source_rate, uint32_t target_rate,
                                                   const CancelFlag& cancel, const SincParams& params) {
  return resample_interleaved_polled(samples, channels, source_rate, target_rate,
                                     [&](CancelPoint) { return is_cancelled(cancel); }, params);
}

DspResult<std::vector<float>> resample_model_sinc(std::span<const float> samples, uint32_t channels,
                                                  uint32_t source_rate, uint32_t target_rate) {
  return resample_model_sinc_polled(samples, channels, source_rate, target_rate, never_cancelled);
}

DspResult<std::vector<float>> resample_model_sinc_cancellable(std::span<const float> samples, uint32_t channels,
                                                              uint32_t source_rate, uint32_t target_rate,
                                                              const CancelFlag& cancel) {
  return resample_model_sinc_polled(samples, channels, source_rate, target_rate,
                                    [&](CancelPoint) { return is_cancelled(cancel); });
}

}  // namespace tamberlin
