// The input of every listening track operation: up to five mono windows of 10 s at
// 16,000 Hz, exactly 160,000 samples each, from fixed places of the user's track, and the
// track's duration. MP3 files and AAC tracks are decoded by the system decoders, everything
// else by the portable decoder; every failure becomes one of two user-facing errors.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/track/source_audio.h"
#include "platform/media_source.h"

namespace tamberlin {

inline constexpr uint32_t kAnalysisRate = 16000;
inline constexpr uint64_t kAnalysisWindowSamples = 160000;
inline constexpr uint64_t kMaxAnalysisWindows = 5;

// The prepared track, owned by the caller for one operation.
struct ModelWindows {
  double duration = 0;                        // seconds
  std::vector<std::vector<float>> windows;    // 1 to 5, each 160,000 samples, in time order
};

// Decodes the request's "source" along the path its kind takes and returns its windows, or
// {cancelled, "Cancelled."} / {audio_decode, "Couldn’t read this audio file."}. The channel
// policy is Average ("tempo", "analyze") or FirstChannel ("match"); Stereo is refused.
std::expected<ModelWindows, TrackError> read_track_model_windows(
    const TrackRequest& request, ChannelPolicy policy, const CancelFlag& cancel,
    platform::MediaSystem& system = platform::system_media());

// The same with every file decoded by the system decoders.
std::expected<ModelWindows, TrackError> read_track_windows_mf(const TrackRequest& request, ChannelPolicy policy,
                                                              const CancelFlag& cancel,
                                                              platform::MediaSystem& system = platform::system_media());

// Window starts at the source rate: one window for up to 10 s; then back-to-back windows of
// 10 s, at most five; above 50 s five windows spread from the first frame to the last.
// Error: "Empty source audio" for no frames or no rate.
Result<std::vector<uint64_t>> plan_analysis_windows(uint64_t frame_count, uint32_t sample_rate);

// The windows of a plan in plan order from the portable decoder; the first error ends it.
Result<std::vector<std::vector<float>>> collect_model_windows(const std::vector<uint64_t>& plan, SourceAudio& source,
                                                              ChannelPolicy policy, const CancelFlag& cancel);

// One window of the portable decoder: the clip at `start` (at most 10 s) at the source rate,
// resampled to 16,000 Hz with the model resampler, cut or zero-padded to 160,000 samples.
Result<std::vector<float>> next_model_window(uint64_t start, SourceAudio& source, ChannelPolicy policy,
                                             const CancelFlag& cancel);

// {cancelled, "Cancelled."} when the flag is set, else {audio_decode, "Couldn’t read this
// audio file."}.
TrackError audio_read_error(const CancelFlag& cancel);

}  // namespace tamberlin
