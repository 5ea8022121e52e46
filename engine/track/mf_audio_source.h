// The Media Foundation audio source: users' MP3 and AAC tracks decoded by the system's own
// decoders (platform/media_source.h) to interleaved F32 at the stream's rate, on a timeline
// from which the AAC encoder priming of the MP4 edit list has been removed, with optional
// packet traces for the decode verification control and the analysis-window reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json/json.h"
#include "engine/track/source_audio.h"
#include "platform/held_file.h"
#include "platform/media_source.h"

namespace tamberlin {

// The loaded media components ("mfplat.dll", "mf.dll", "mfreadwrite.dll") with their nine
// functions bound; dropping it frees the components in that order.
class MediaFoundationLibraries {
 public:
  MediaFoundationLibraries(MediaFoundationLibraries&& other) noexcept;
  MediaFoundationLibraries& operator=(MediaFoundationLibraries&&) = delete;
  ~MediaFoundationLibraries();
  platform::MediaSystem& system() const { return *system_; }

 private:
  friend Result<MediaFoundationLibraries> load_media_foundation(platform::MediaSystem&);
  explicit MediaFoundationLibraries(platform::MediaSystem& system) : system_(&system) {}
  platform::MediaSystem* system_;
  std::vector<std::string> loaded_;
};

// Loads the three components in order and binds MFStartup, MFShutdown, MFCreateMediaType,
// MFCreateSample, MFCreateMemoryBuffer, MFCreateAttributes,
// MFTranscodeGetAudioOutputAvailableTypes, MFCreateSinkWriterFromURL and
// MFCreateSourceReaderFromURL. Errors: "The Windows media component {} is unavailable",
// "The installed Windows media component lacks an encoder API".
Result<MediaFoundationLibraries> load_media_foundation(platform::MediaSystem& system = platform::system_media());

class MfAudioSource;
Result<MfAudioSource> open_mf_source(const std::filesystem::path& path, const CancelFlag& cancel,
                                     platform::MediaSystem& system = platform::system_media());
Result<std::vector<float>> decode_mf_part(MfAudioSource& source, uint64_t offset, uint64_t length,
                                          ChannelPolicy policy, const CancelFlag& cancel);
Result<std::pair<std::vector<float>, json::Value>> decode_traced_part_mf(MfAudioSource& source, uint64_t offset,
                                                                         uint64_t length, const CancelFlag& cancel);

// One opened track. Releasing it releases the source reader, closes the file, shuts Media
// Foundation down, leaves COM when this open joined it, frees the components and drops the
// trace, in that order.
class MfAudioSource {
 public:
  MfAudioSource(MfAudioSource&&) noexcept;
  MfAudioSource& operator=(MfAudioSource&&) = delete;
  ~MfAudioSource();

  uint32_t sample_rate() const { return sample_rate_; }
  uint64_t channel_count() const { return channel_count_; }
  uint64_t frame_count() const { return frame_count_; }  // round(sample rate × duration)
  double duration() const { return duration_; }         // seconds
  uint64_t priming_frames() const { return priming_frames_; }
  bool has_trace() const { return trace_.has_value(); }

  struct Apartment;

 private:
  friend Result<MfAudioSource> open_mf_source(const std::filesystem::path&, const CancelFlag&, platform::MediaSystem&);
  friend Result<std::vector<float>> decode_mf_part(MfAudioSource&, uint64_t, uint64_t, ChannelPolicy,
                                                   const CancelFlag&);
  friend Result<std::pair<std::vector<float>, json::Value>> decode_traced_part_mf(MfAudioSource&, uint64_t, uint64_t,
                                                                                  const CancelFlag&);
  MfAudioSource() = default;

  std::optional<json::Value> trace_;  // an array of packet records, only during a traced decode
  std::unique_ptr<Apartment> apartment_;
  std::unique_ptr<platform::MediaSourceReader> reader_;
  FileDescriptor file_;
  uint64_t channel_count_ = 0;
  uint64_t frame_count_ = 0;
  double duration_ = 0;
  uint64_t priming_frames_ = 0;
  uint32_t sample_rate_ = 0;
};

// Opens the track: holds the file, loads the components, joins the multithreaded apartment,
// starts Media Foundation, reads the first audio stream as float PCM, and reads the duration
// and the priming. Errors: "Cancelled", the system's error of the open, those of
// load_media_foundation, a COM failure as "0x" and eight upper-case hexadecimal digits, the
// system's message of a failed call, "Unsupported audio format", "The selected audio has no
// duration", "Invalid AAC edit timeline", "Audio timeline exceeds supported range".
Result<MfAudioSource> open_mf_source(const std::filesystem::path& path, const CancelFlag& cancel,
                                     platform::MediaSystem& system);

// The interleaved samples of frames offset..min(frame count, offset + length), one per frame
// (two for Stereo); frames that no packet covered are 0.0. Errors: "Selected audio part is
// outside the supported range", "Cancelled", "Audio position overflow", "Audio decoder did not
// advance", "Audio format changed", "Invalid decoded audio packet", "Non-finite source audio",
// and the system's message of a failed call. A failed part leaves the source usable.
Result<std::vector<float>> decode_mf_part(MfAudioSource& source, uint64_t offset, uint64_t length,
                                          ChannelPolicy policy, const CancelFlag& cancel);

// Stereo parts of mono or stereo sources; more channels: "Choose a mono or stereo audio file".
Result<std::vector<float>> decode_stereo_part_mf(MfAudioSource& source, uint64_t offset, uint64_t length,
                                                 const CancelFlag& cancel);

// A stereo part with the record of every packet read: {"packets": [{"timestamp_ticks",
// "frame_start", "raw_frame_start", "priming_frames", "frames", "buffer_bytes", "flags",
// "kept_start", "kept_frames"}, ...]}. The source is left without a trace afterwards.
Result<std::pair<std::vector<float>, json::Value>> decode_traced_part_mf(MfAudioSource& source, uint64_t offset,
                                                                         uint64_t length, const CancelFlag& cancel);

// Up to five analysis windows of 10 s at the source rate, planned as the portable path plans
// them, with the duration in seconds and the rate. The source is released in every case.
struct MfWindows {
  std::vector<std::vector<float>> windows;
  double duration = 0;
  uint32_t sample_rate = 0;
};
Result<MfWindows> decode_mf_windows(const std::filesystem::path& path, ChannelPolicy policy, const CancelFlag& cancel,
                                    platform::MediaSystem& system = platform::system_media());

}  // namespace tamberlin
