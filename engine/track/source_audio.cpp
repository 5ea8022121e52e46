#include "engine/track/source_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/track_event.h"
#include "core/utf8.h"
#include "dsp/resample.h"
#include "platform/ffmpeg_module.h"
#include "platform/held_file.h"
#include "platform/memory.h"

namespace tamberlin {

namespace {

constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 384000;
constexpr uint64_t kMaxChannels = 8;
constexpr uint64_t kMaxClipSeconds = 180;

Error cancelled_error() { return track_error_as_error(TrackError{TrackErrorCode::Cancelled, "Cancelled."}); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Rounds half away from zero into [0, 2^64 − 1].
uint64_t round_to_frames(double value) {
  if (!(value > 0)) return 0;
  double rounded = std::round(value);
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(rounded);
}

bool all_finite(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

struct SourceAudio::State {
  FileDescriptor file;  // declared first, so that it is closed after the reader is dropped
  std::unique_ptr<platform::AudioTrackReader> reader;
  uint64_t channel_count = 0;
  uint64_t frame_count = 0;
  TimeBase time_base;
  uint32_t track_id = 0;
  uint32_t sample_rate = 0;
  uint32_t codec = 0;
  bool codec_is_aac = false;
  bool codec_is_s16_interleaved = false;

  explicit State(std::unique_ptr<platform::AudioTrackReader> r) : reader(std::move(r)) {}
};

SourceAudio::SourceAudio(std::unique_ptr<State> state) : state_(std::move(state)) {}
SourceAudio::SourceAudio(SourceAudio&&) noexcept = default;
SourceAudio& SourceAudio::operator=(SourceAudio&&) noexcept = default;
SourceAudio::~SourceAudio() = default;

uint64_t SourceAudio::channel_count() const { return state_->channel_count; }
uint64_t SourceAudio::frame_count() const { return state_->frame_count; }
TimeBase SourceAudio::time_base() const { return state_->time_base; }
uint32_t SourceAudio::track_id() const { return state_->track_id; }
uint32_t SourceAudio::sample_rate() const { return state_->sample_rate; }
uint32_t SourceAudio::codec() const { return state_->codec; }
bool SourceAudio::codec_is_aac() const { return state_->codec_is_aac; }

uint64_t timestamp_to_frames(int64_t timestamp, TimeBase base, uint32_t rate) {
  if (timestamp <= 0 || base.denominator == 0) return 0;
  // Seconds as whole seconds and a fraction, as the track's time base gives them.
  const unsigned __int128 scaled = (unsigned __int128)uint64_t(timestamp) * base.numerator;
  const unsigned __int128 whole = scaled / base.denominator;
  const double fraction = double(uint64_t(scaled % base.denominator)) / double(base.denominator);
  uint64_t frames = std::numeric_limits<uint64_t>::max();
  if (whole <= std::numeric_limits<uint64_t>::max() / rate) frames = uint64_t(whole) * rate;
  return saturating_add(frames, round_to_frames(fraction * double(rate)));
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

// The next decoded block of the track with samples in it, or nothing at the end of the
// stream. Packets of other tracks are dropped; the flag is polled before every read.
Result<bool> next_block(SourceAudio::State& s, const CancelFlag& cancel) {
  return s.reader->next_block([&cancel]() -> Result<void> {
    if (cancel.is_cancelled()) return fail(cancelled_error());
    return {};
  });
}

// Takes the current block as a packet of the source (after the format has been fixed).
Result<SourcePacket> take_block(SourceAudio::State& s) {
  const platform::DecodedBlock block = s.reader->block();
  SourcePacket packet;
  packet.start_frame = uint64_t(std::max<int64_t>(block.start, 0));
  if (block.sample_rate != s.sample_rate || uint64_t(block.channel_count) != s.channel_count) {
    return fail("Source format changes during decode");
  }
  Result<void> converted = s.reader->append_block(packet.samples);
  if (!converted) return fail(converted.error());
  if (!all_finite(packet.samples)) return fail("Non-finite source samples");
  return packet;
}

// The track's time base, or 1/rate when it has none.
TimeBase track_time_base(const platform::AudioTrackReader::Timing& timing, uint32_t rate) {
  if (timing.numerator > 0 && timing.denominator > 0) return TimeBase{timing.numerator, timing.denominator};
  return TimeBase{1, rate};
}

// The frame count that the container states, or 0. (FFmpeg's estimates from the bit rate
// are never asked for: the stream information pass is not run.)
uint64_t stated_frame_count(const platform::AudioTrackReader::Timing& timing, const SourceAudio::State& s) {
  if (timing.duration <= 0) return 0;
  return timestamp_to_frames(timing.duration, s.time_base, s.sample_rate);
}

}  // namespace

Result<SourceAudio> open_source_audio(const std::filesystem::path& path, const CancelFlag& cancel) {
  // 1. Cancellation.
  if (cancel.is_cancelled()) return fail(cancelled_error());
  // 2. The file, held for reading with our writers kept out.
  Result<FileDescriptor> file = hold_user_file(path);
  if (!file) return fail(Error(file.error()).context("Cannot read selected audio file"));
  // 3-8. FFmpeg, loaded by the first open that needs it, reads a duplicate descriptor
  // through a 65,536-byte buffer (the extension is only a probe hint) and opens the default
  // track's decoder.
  Result<const platform::FfmpegModule*> module = platform::ffmpeg_module();
  if (!module) return fail(module.error());
  const std::optional<std::string> extension = path_extension(path);
  Result<platform::AudioTrack> track = (*module)->open_audio_track(file->get(), extension.value_or(""));
  if (!track) return fail(track.error());

  auto state = std::make_unique<SourceAudio::State>(std::move(track->reader));
  state->file = std::move(*file);
  state->track_id = track->index;
  state->codec = track->codec;
  state->codec_is_aac = track->codec_is_aac;
  state->codec_is_s16_interleaved = track->codec_is_s16_interleaved;
  SourceAudio::State& s = *state;

  // 9. The first decoded block of the track; the end of the stream here is an error.
  Result<bool> first = next_block(s, cancel);
  if (!first) return fail(first.error());
  if (!*first) return fail(track->end_of_file_text);
  const platform::DecodedBlock block = s.reader->block();
  // 10. Its rate and channel count are the source's.
  const uint32_t rate = block.sample_rate;
  const uint32_t channels = block.channel_count;
  if (rate < kMinRate || rate > kMaxRate || channels < 1 || uint64_t(channels) > kMaxChannels) {
    return fail("Unsupported source rate/channel layout");
  }
  s.sample_rate = rate;
  s.channel_count = uint64_t(channels);
  // 11. The time base.
  const platform::AudioTrackReader::Timing timing = s.reader->timing();
  s.time_base = track_time_base(timing, s.sample_rate);
  // 12. The frame count: stated by the container, or counted to the largest block end. The
  // first block only counts here; its samples are checked when a clip reads them.
  const uint64_t first_end = saturating_add(uint64_t(std::max<int64_t>(block.start, 0)), block.frames);
  s.frame_count = stated_frame_count(timing, s);
  if (s.frame_count == 0) {
    uint64_t end = first_end;
    SourceAudio counting(std::move(state));
    for (;;) {
      Result<std::optional<SourcePacket>> packet = decode_source_packet(counting, cancel);
      if (!packet) return fail(packet.error());
      if (!*packet) break;
      end = std::max(end, saturating_add((*packet)->start_frame, (*packet)->samples.size() / s.channel_count));
    }
    if (end == 0) return fail("Selected audio has no samples");
    counting.state_->frame_count = end;
    return counting;
  }
  return SourceAudio(std::move(state));
}

Result<std::optional<SourcePacket>> decode_source_packet(SourceAudio& source, const CancelFlag& cancel) {
  SourceAudio::State& s = *source.state_;
  Result<bool> block = next_block(s, cancel);
  if (!block) return fail(block.error());
  if (!*block) return std::optional<SourcePacket>();
  Result<SourcePacket> packet = take_block(s);
  if (!packet) return fail(packet.error());
  return std::optional<SourcePacket>(std::move(*packet));
}

namespace {

// A quarter second of decoding before a clip: the decoder of a lapped codec (AAC, Vorbis)
// needs the block before the first one it should deliver.
uint64_t pre_roll(uint32_t rate) { return rate / 4; }

// Seeks the track to a quarter second before `frame` (before the first packet when that is
// earlier, so that a decoder delay at the start is trimmed again) and resets the decoder.
Result<void> seek_to_frame(SourceAudio::State& s, uint64_t frame) {
  const uint64_t rate = s.sample_rate;
  // offset ÷ rate seconds in the track's time base, rounded down so that the seek lands at
  // or before the frame.
  const __int128 from = (__int128)frame - (__int128)pre_roll(s.sample_rate);
  const __int128 scaled = from * s.time_base.denominator;
  const __int128 per = (__int128)rate * s.time_base.numerator;
  __int128 ticks = scaled / per;
  if (scaled < 0 && scaled % per != 0) --ticks;
  const int64_t target = ticks > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                     : int64_t(ticks);
  if (Result<void> sought = s.reader->seek(target); !sought) return fail(sought.error());
  return {};
}

// Appends one frame of a packet by the policy.
void emit_frame(const float* frame, uint64_t channels, ChannelPolicy policy, float gain, std::vector<float>& out) {
  switch (policy) {
    case ChannelPolicy::FirstChannel:
      out.push_back(frame[0] * gain);
      break;
    case ChannelPolicy::Stereo:
      out.push_back(frame[0] * gain);
      out.push_back((channels > 1 ? frame[1] : frame[0]) * gain);
      break;
    case ChannelPolicy::Average: {
      float sum = -0.0f;
      for (uint64_t c = 0; c < channels; ++c) sum += frame[c];
      out.push_back(sum / float(channels) * gain);
      break;
    }
  }
}

}  // namespace

Result<SourceClip> read_source_clip(SourceAudio& source, uint64_t offset, uint64_t length, uint32_t target_rate,
                                    ChannelPolicy policy, bool gain_16bit, const CancelFlag& cancel) {
  SourceAudio::State& s = *source.state_;
  // 1-4. Checks.
  if (length == 0 || length > kMaxClipSeconds * s.sample_rate) return fail("Source clip exceeds bounded worker limit");
  if (target_rate < kMinRate || target_rate > kMaxRate) return fail("Unsupported target sample rate");
  if (offset >= s.frame_count) return fail("Source offset exceeds selected audio");
  if (cancel.is_cancelled()) return fail(cancelled_error());
  // 5. Seek and reset.
  if (Result<void> sought = seek_to_frame(s, offset); !sought) return fail(sought.error());
  // 6. The clip's end, the gain and the output.
  const uint64_t end = saturating_add(offset, length);
  const float gain = gain_16bit && s.codec_is_s16_interleaved ? 1.000030517578125f : 1.0f;
  const uint64_t out_channels = policy == ChannelPolicy::Stereo ? 2 : 1;
  std::vector<float> samples;
  samples.reserve(length * out_channels);
  platform::advise_huge_pages(samples.data(), length * out_channels * sizeof(float));
  // 7. Packets in order: gaps become zeros, frames already emitted are not repeated.
  uint64_t pos = offset;
  for (;;) {
    Result<std::optional<SourcePacket>> next = decode_source_packet(source, cancel);
    if (!next) return fail(next.error());
    if (!*next) break;
    const SourcePacket& packet = **next;
    const uint64_t start = packet.start_frame;
    const uint64_t frames = packet.samples.size() / s.channel_count;
    if (saturating_add(start, frames) <= offset) continue;
    if (start >= end) break;
    if (pos < start) {
      samples.insert(samples.end(), (start - pos) * out_channels, 0.0f);
      pos = start;
    }
    const uint64_t skip = std::max(pos, offset) - start;
    const uint64_t take = std::min(end - start, frames);
    for (uint64_t i = skip; i < take; ++i) {
      emit_frame(packet.samples.data() + i * s.channel_count, s.channel_count, policy, gain, samples);
    }
    pos = std::max(pos, start + take);
    if (pos >= end) break;
  }
  // 8. Nothing read.
  if (samples.empty()) return fail("Selected source window contains no samples");
  // 9. To the caller's rate.
  auto resampled = resample_interleaved(samples, uint32_t(out_channels), s.sample_rate, target_rate, cancel,
                                        kProductSincParams);
  if (!resampled) return fail(dsp_error_as_error(resampled.error()));
  return SourceClip{std::move(*resampled)};
}

}  // namespace tamberlin
