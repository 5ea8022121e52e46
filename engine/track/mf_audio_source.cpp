#include "engine/track/mf_audio_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/track/analysis_windows.h"
#include "engine/track/mp4_priming.h"
#include "platform/memory.h"

namespace tamberlin {
namespace {

constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 384000;
constexpr uint32_t kMaxChannels = 8;
constexpr double kTicksPerSecond = 10'000'000.0;
constexpr uint64_t kMaxPartSeconds = 180;
constexpr uint64_t kMaxReads = 20000;
constexpr uint64_t kMaxPacketBytes = 12'288'000;  // 384,000 Hz × 8 channels × 4 bytes

Error cancelled() { return Error("Cancelled"); }

std::string hresult_text(int32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", uint32_t(code));
  return text;
}

// Rounds half away from zero into the signed 64-bit range; NaN gives 0.
int64_t round_to_i64(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(rounded);
}

uint64_t round_to_u64(double value) {
  if (!(value > 0)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(rounded);
}

}  // namespace

MediaFoundationLibraries::MediaFoundationLibraries(MediaFoundationLibraries&& other) noexcept
    : system_(other.system_), loaded_(std::move(other.loaded_)) {
  other.loaded_.clear();
}

MediaFoundationLibraries::~MediaFoundationLibraries() {
  for (const std::string& name : loaded_) system_->free_library(name);
}

Result<MediaFoundationLibraries> load_media_foundation(platform::MediaSystem& system) {
  MediaFoundationLibraries libraries(system);
  // 1. The three components, in order; those already loaded are freed on failure.
  for (std::string_view name : platform::kMediaComponents) {
    if (!system.load_library(name)) {
      return fail("The Windows media component " + std::string(name) + " is unavailable");
    }
    libraries.loaded_.emplace_back(name);
  }
  // 2. The nine functions.
  for (const auto& [library, function] : platform::kMediaFunctions) {
    if (!system.has_function(library, function)) {
      return fail("The installed Windows media component lacks an encoder API");
    }
  }
  return libraries;
}

// The part of a source that starts and stops Media Foundation: the components, COM joined
// or not, and the start-up. Dropping it shuts down, leaves COM when owed, frees the
// components.
struct MfAudioSource::Apartment {
  MediaFoundationLibraries libraries;
  bool com_owed = false;
  bool started = false;

  explicit Apartment(MediaFoundationLibraries l) : libraries(std::move(l)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    platform::MediaSystem& system = libraries.system();
    if (started) system.shutdown();
    if (com_owed) system.co_uninitialize();
  }
};

MfAudioSource::MfAudioSource(MfAudioSource&&) noexcept = default;

MfAudioSource::~MfAudioSource() {
  reader_.reset();
  file_.reset();
  apartment_.reset();
  trace_.reset();
}

Result<MfAudioSource> open_mf_source(const std::filesystem::path& path, const CancelFlag& cancel,
                                     platform::MediaSystem& system) {
  // 1. Cancellation.
  if (cancel.is_cancelled()) return fail(cancelled());
  // 2. The file, held for reading with our writers kept out.
  Result<FileDescriptor> file = hold_user_file(path);
  if (!file) return fail(file.error());
  // 3. The components.
  Result<MediaFoundationLibraries> libraries = load_media_foundation(system);
  if (!libraries) return fail(libraries.error());
  auto apartment = std::make_unique<MfAudioSource::Apartment>(std::move(*libraries));
  // 4. COM for this thread: owed when joined here; another model set up on the thread
  // before is used as it is.
  const int32_t joined = system.co_initialize_multithreaded();
  if (platform::result_succeeded(joined)) {
    apartment->com_owed = true;
  } else if (joined != platform::kResultChangedMode) {
    return fail(hresult_text(joined));
  }
  // 5. Start-up.
  if (const int32_t started = system.startup(); !platform::result_succeeded(started)) {
    return fail(platform::result_message(started));
  }
  apartment->started = true;
  // 6. The source reader over the held file, on its first audio stream.
  const std::optional<std::string> extension = path_extension(path);
  Result<std::unique_ptr<platform::MediaSourceReader>> reader =
      system.create_source_reader(file->get(), extension ? std::string_view(*extension) : "");
  if (!reader) return fail(reader.error());
  if (Result<void> selected = (*reader)->select_first_audio_stream(); !selected) return fail(selected.error());
  // 7. Float PCM output.
  if (Result<void> typed = (*reader)->set_float_output(); !typed) return fail(typed.error());
  // 8. Its rate and channel count.
  Result<platform::AudioFormat> format = (*reader)->current_format();
  if (!format) return fail(format.error());
  if (format->sample_rate < kMinRate || format->sample_rate > kMaxRate || format->channel_count < 1 ||
      format->channel_count > kMaxChannels) {
    return fail("Unsupported audio format");
  }
  // 9. The duration.
  Result<uint64_t> ticks = (*reader)->duration();
  if (!ticks) return fail(ticks.error());
  const double seconds = double(*ticks) / kTicksPerSecond;
  if (seconds == 0 || std::isinf(seconds)) return fail("The selected audio has no duration");
  // 10. Frames.
  const uint64_t frame_count = round_to_u64(double(format->sample_rate) * seconds);
  // 11. The priming, read from the same file.
  Result<uint64_t> priming = read_aac_priming_at(file->get(), format->sample_rate);
  if (!priming) return fail(priming.error());
  // 12. The whole timeline must fit signed 64-bit frame numbers.
  if (frame_count > uint64_t(std::numeric_limits<int64_t>::max()) ||
      *priming > uint64_t(std::numeric_limits<int64_t>::max()) - frame_count) {
    return fail("Audio timeline exceeds supported range");
  }

  MfAudioSource source;
  source.apartment_ = std::move(apartment);
  source.reader_ = std::move(*reader);
  source.file_ = std::move(*file);
  source.channel_count_ = format->channel_count;
  source.frame_count_ = frame_count;
  source.duration_ = seconds;
  source.priming_frames_ = *priming;
  source.sample_rate_ = format->sample_rate;
  return source;
}

Result<std::vector<float>> decode_mf_part(MfAudioSource& source, uint64_t offset, uint64_t length,
                                          ChannelPolicy policy, const CancelFlag& cancel) {
  const uint64_t rate = source.sample_rate_;
  const uint64_t channels = source.channel_count_;
  // 1-2. The part and the flag.
  if (length == 0 || offset >= source.frame_count_ || length > kMaxPartSeconds * rate) {
    return fail("Selected audio part is outside the supported range");
  }
  if (cancel.is_cancelled()) return fail(cancelled());
  // 3. Its start on the decoded timeline.
  uint64_t start = 0;
  if (__builtin_add_overflow(offset, source.priming_frames_, &start) ||
      start > uint64_t(std::numeric_limits<int64_t>::max())) {
    return fail("Audio position overflow");
  }
  // 4. A quarter second early.
  const int64_t seek_frame = std::max<int64_t>(int64_t(start) - int64_t(rate / 4), 0);
  const int64_t position = round_to_i64(double(seek_frame) / double(rate) * kTicksPerSecond);
  if (Result<void> sought = source.reader_->set_position(position); !sought) return fail(sought.error());
  // 5. The output, zeros at first.
  const uint64_t end = std::min(source.frame_count_, offset + length);
  const uint64_t out_channels = policy == ChannelPolicy::Stereo ? 2 : 1;
  // Reserved at its full length; it grows (with zeros) as packets reach further, so that
  // each page is written while it is hot, and frames that no packet covers stay 0.0.
  const uint64_t out_samples = (end - offset) * out_channels;
  std::vector<float> out;
  out.reserve(out_samples);
  platform::advise_huge_pages(out.data(), out_samples * sizeof(float));
  // 6. The flag.
  if (cancel.is_cancelled()) return fail(cancelled());
  // 7. Packets.
  const int64_t priming = int64_t(source.priming_frames_);
  const int64_t first = int64_t(offset);
  const int64_t last = int64_t(end);
  std::vector<float> samples;
  for (uint64_t reads = 0;; ++reads) {
    if (reads == kMaxReads) return fail("Audio decoder did not advance");
    Result<platform::MediaRead> read = source.reader_->read_sample();
    if (!read) return fail(read.error());
    if (read->flags & platform::kReadCurrentMediaTypeChanged) return fail("Audio format changed");
    if (!read->buffer) {
      if (read->flags & platform::kReadEndOfStream) break;
      if (cancel.is_cancelled()) return fail(cancelled());
      continue;
    }
    const std::vector<uint8_t>& buffer = *read->buffer;
    const uint64_t bytes = buffer.size() <= kMaxPacketBytes ? buffer.size() : 0;
    if (bytes == 0 || bytes % (channels * 4) != 0) return fail("Invalid decoded audio packet");
    const uint64_t frames = bytes / (channels * 4);
    const int64_t raw_start = round_to_i64(double(rate) * double(read->timestamp) / kTicksPerSecond);
    // Held at the bottom of the signed 64-bit range when a crafted priming and time stamp
    // would take it lower; nothing of such a packet lies inside the part.
    int64_t frame_start = 0;
    if (__builtin_sub_overflow(raw_start, priming, &frame_start)) frame_start = std::numeric_limits<int64_t>::min();
    // The packet's frames as positions within the part (exact in 128 bits).
    const __int128 from_first = __int128(frame_start) - first;
    if (source.trace_) {
      const int64_t kept_start = std::max(frame_start, first);
      const int64_t kept_end = std::min(last, frame_start + int64_t(frames));
      const int64_t kept_frames = kept_end > kept_start ? kept_end - kept_start : 0;
      json::Value record = json::Value::object();
      record.push_member("timestamp_ticks", json::Value::integer(read->timestamp));
      record.push_member("frame_start", json::Value::integer(frame_start));
      record.push_member("raw_frame_start", json::Value::integer(raw_start));
      record.push_member("priming_frames", json::Value::unsigned_integer(source.priming_frames_));
      record.push_member("frames", json::Value::unsigned_integer(frames));
      record.push_member("buffer_bytes", json::Value::unsigned_integer(bytes));
      record.push_member("flags", json::Value::unsigned_integer(read->flags));
      record.push_member("kept_start", json::Value::integer(kept_start));
      record.push_member("kept_frames", json::Value::integer(kept_frames));
      source.trace_->push(std::move(record));
    }
    // The frames of the packet inside offset..end, written by the policy.
    samples.resize(frames * channels);
    std::memcpy(samples.data(), buffer.data(), bytes);
    const int64_t j_begin = int64_t(std::clamp<__int128>(-from_first, 0, frames));
    const int64_t j_end = int64_t(std::clamp<__int128>(__int128(last) - frame_start, 0, frames));
    if (j_end > j_begin) {
      const uint64_t reach = uint64_t(from_first + j_end) * out_channels;
      if (out.size() < reach) out.resize(reach, 0.0f);
    }
    for (int64_t j = j_begin; j < j_end; ++j) {
      const float* frame = samples.data() + uint64_t(j) * channels;
      for (uint64_t c = 0; c < channels; ++c) {
        if (!std::isfinite(frame[c])) return fail("Non-finite source audio");
      }
      float* dst = out.data() + uint64_t(from_first + j) * out_channels;
      switch (policy) {
        case ChannelPolicy::FirstChannel:
          dst[0] = frame[0];
          break;
        case ChannelPolicy::Average: {
          float sum = -0.0f;
          for (uint64_t c = 0; c < channels; ++c) sum += frame[c];
          dst[0] = sum / float(channels);
          break;
        }
        case ChannelPolicy::Stereo:
          dst[0] = frame[0];
          dst[1] = channels > 1 ? frame[1] : frame[0];
          break;
      }
    }
    if (frame_start + int64_t(frames) >= last || (read->flags & platform::kReadEndOfStream)) break;
    if (cancel.is_cancelled()) return fail(cancelled());
  }
  // 8. The flag at the end.
  if (cancel.is_cancelled()) return fail(cancelled());
  out.resize(out_samples, 0.0f);
  return out;
}

Result<std::vector<float>> decode_stereo_part_mf(MfAudioSource& source, uint64_t offset, uint64_t length,
                                                 const CancelFlag& cancel) {
  if (source.channel_count() > 2) return fail("Choose a mono or stereo audio file");
  return decode_mf_part(source, offset, length, ChannelPolicy::Stereo, cancel);
}

Result<std::pair<std::vector<float>, json::Value>> decode_traced_part_mf(MfAudioSource& source, uint64_t offset,
                                                                         uint64_t length, const CancelFlag& cancel) {
  source.trace_ = json::Value::array();
  Result<std::vector<float>> samples = decode_stereo_part_mf(source, offset, length, cancel);
  json::Value packets = std::move(*source.trace_);
  source.trace_.reset();
  if (!samples) return fail(samples.error());
  json::Value trace = json::Value::object();
  trace.push_member("packets", std::move(packets));
  return std::pair(std::move(*samples), std::move(trace));
}

Result<MfWindows> decode_mf_windows(const std::filesystem::path& path, ChannelPolicy policy, const CancelFlag& cancel,
                                    platform::MediaSystem& system) {
  // 1. The source.
  Result<MfAudioSource> source = open_mf_source(path, cancel, system);
  if (!source) return fail(source.error());
  // 2-3. The plan.
  const uint64_t rate = source->sample_rate();
  Result<std::vector<uint64_t>> plan = plan_analysis_windows(source->frame_count(), uint32_t(rate));
  if (!plan) return fail(plan.error());
  // 4. Each window as one channel: the mean for Average, channel 0 otherwise.
  const ChannelPolicy mono = policy == ChannelPolicy::Average ? ChannelPolicy::Average : ChannelPolicy::FirstChannel;
  MfWindows result;
  for (uint64_t start : *plan) {
    const uint64_t length = std::min(10 * rate, source->frame_count() - start);
    Result<std::vector<float>> window = decode_mf_part(*source, start, length, mono, cancel);
    if (!window) return fail(window.error());
    result.windows.push_back(std::move(*window));
  }
  // 5. The windows, the duration and the rate.
  result.duration = source->duration();
  result.sample_rate = source->sample_rate();
  return result;
}

}  // namespace tamberlin
