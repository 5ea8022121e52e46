#include "engine/track/analysis_windows.h"

#include <algorithm>
#include <cmath>

#include "dsp/resample.h"
#include "engine/track/mf_audio_source.h"

namespace tamberlin {
namespace {

constexpr uint64_t kWindowSeconds = 10;
constexpr uint64_t kSpreadAboveSeconds = 50;

// The last component's text after its last ".", compared as bytes: the rest of the name need
// not be valid text (a name in another encoding still names an MP3 file).
bool is_mp3_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(name[dot + 1]) == 'm' && lower(name[dot + 2]) == 'p' && name[dot + 3] == '3';
}

// Exactly 160,000 samples: a longer result is cut, a shorter one padded with zeros.
void fit_window(std::vector<float>& samples) { samples.resize(kAnalysisWindowSamples, 0.0f); }

}  // namespace

TrackError audio_read_error(const CancelFlag& cancel) {
  if (std::optional<TrackError> stopped = cancelled_track_error(cancel)) return *stopped;
  return TrackError{TrackErrorCode::AudioDecode, "Couldn\u2019t read this audio file."};
}

Result<std::vector<uint64_t>> plan_analysis_windows(uint64_t frame_count, uint32_t sample_rate) {
  // 1. Something to plan.
  if (frame_count == 0 || sample_rate == 0) return fail("Empty source audio");
  // 2. Windows needed to cover the track.
  const uint64_t window = kWindowSeconds * sample_rate;
  const uint64_t needed = frame_count / window + (frame_count % window != 0 ? 1 : 0);
  // 3. One.
  if (needed <= 1) return std::vector<uint64_t>{0};
  // 4. At most five.
  const uint64_t count = std::min(needed, kMaxAnalysisWindows);
  std::vector<uint64_t> starts;
  starts.reserve(count);
  if (frame_count > kSpreadAboveSeconds * uint64_t(sample_rate)) {
    // 5. Spread from the first frame to the last.
    const double span = double(frame_count - window);
    for (uint64_t i = 0; i < count; ++i) {
      const double start = std::round(double(i) * span / double(count - 1));
      starts.push_back(start > 0 ? uint64_t(start) : 0);
    }
  } else {
    // 6. Back to back from the start.
    for (uint64_t i = 0; i < count; ++i) starts.push_back(i * window);
  }
  return starts;
}

Result<std::vector<float>> next_model_window(uint64_t start, SourceAudio& source, ChannelPolicy policy,
                                             const CancelFlag& cancel) {
  const uint32_t rate = source.sample_rate();
  // 1. At most 10 s.
  const uint64_t length = std::min(kWindowSeconds * rate, source.frame_count() - start);
  // 2. The clip at the source rate.
  Result<SourceClip> clip = read_source_clip(source, start, length, rate, policy, false, cancel);
  if (!clip) return fail(clip.error());
  // 3. To 16,000 Hz.
  DspResult<std::vector<float>> window = resample_model_sinc_cancellable(clip->samples, 1, rate, kAnalysisRate, cancel);
  if (!window) return fail(dsp_error_as_error(window.error()));
  // 4. Exactly 160,000 samples.
  fit_window(*window);
  return std::move(*window);
}

Result<std::vector<std::vector<float>>> collect_model_windows(const std::vector<uint64_t>& plan, SourceAudio& source,
                                                              ChannelPolicy policy, const CancelFlag& cancel) {
  std::vector<std::vector<float>> windows;
  windows.reserve(plan.size());
  for (uint64_t start : plan) {
    Result<std::vector<float>> window = next_model_window(start, source, policy, cancel);
    if (!window) return fail(window.error());
    windows.push_back(std::move(*window));
  }
  return windows;
}

std::expected<ModelWindows, TrackError> read_track_model_windows(const TrackRequest& request, ChannelPolicy policy,
                                                                 const CancelFlag& cancel,
                                                                 platform::MediaSystem& system) {
  // 1. Cancellation.
  if (std::optional<TrackError> stopped = cancelled_track_error(cancel)) return std::unexpected(*stopped);
  // 2. MP3 files go to the system decoders.
  if (is_mp3_name(request.source)) return read_track_windows_mf(request, policy, cancel, system);
  // 3. The portable decoder.
  Result<SourceAudio> source = open_source_audio(request.source, cancel);
  if (!source) return std::unexpected(audio_read_error(cancel));
  // 4. AAC tracks go to the system decoders, the portable source released first.
  if (source->codec_is_aac()) {
    { SourceAudio released = std::move(*source); }
    return read_track_windows_mf(request, policy, cancel, system);
  }
  // 5. Only mono windows.
  if (policy == ChannelPolicy::Stereo) return std::unexpected(audio_read_error(cancel));
  // 6. The plan.
  Result<std::vector<uint64_t>> plan = plan_analysis_windows(source->frame_count(), source->sample_rate());
  if (!plan) return std::unexpected(audio_read_error(cancel));
  // 7. The windows.
  Result<std::vector<std::vector<float>>> windows = collect_model_windows(*plan, *source, policy, cancel);
  if (!windows) return std::unexpected(audio_read_error(cancel));
  // 8. The duration is frames ÷ rate.
  return ModelWindows{double(source->frame_count()) / double(source->sample_rate()), std::move(*windows)};
}

std::expected<ModelWindows, TrackError> read_track_windows_mf(const TrackRequest& request, ChannelPolicy policy,
                                                              const CancelFlag& cancel,
                                                              platform::MediaSystem& system) {
  // 1. Every window decoded first.
  Result<MfWindows> decoded = decode_mf_windows(request.source, policy, cancel, system);
  if (!decoded) return std::unexpected(audio_read_error(cancel));
  const uint32_t rate = decoded->sample_rate;
  ModelWindows result{decoded->duration, {}};
  result.windows.reserve(decoded->windows.size());
  // 2. Then each resampled to 16,000 Hz, one by one.
  for (std::vector<float>& window : decoded->windows) {
    if (std::optional<TrackError> stopped = cancelled_track_error(cancel)) return std::unexpected(*stopped);
    if (!check_pcm_layout(window, 1, rate) || !check_pcm_layout(window, 1, kAnalysisRate) ||
        !check_resampled_finite(window, cancel)) {
      return std::unexpected(audio_read_error(cancel));
    }
    std::vector<float> samples;
    if (rate == kAnalysisRate) {
      samples = std::move(window);
    } else {
      DspResult<std::vector<float>> resampled = resample_model_sinc_cancellable(window, 1, rate, kAnalysisRate, cancel);
      if (!resampled) return std::unexpected(audio_read_error(cancel));
      samples = std::move(*resampled);
    }
    fit_window(samples);
    result.windows.push_back(std::move(samples));
  }
  return result;
}

}  // namespace tamberlin
