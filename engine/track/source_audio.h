// The portable decoder of users' audio files: WAVE, FLAC, Ogg, Matroska/WebM, MP4 and
// ADTS files read through FFmpeg over a file the engine holds open, counted in frames and
// read as clips of interleaved F32 samples, mixed by a channel policy and resampled to
// the caller's rate. MP3 and Opus are not read here (see mf_audio_source.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace tamberlin {

// How a clip is made from the source channels.
enum class ChannelPolicy : uint8_t {
  FirstChannel = 0,  // channel 0
  Average = 1,       // the mean of all channels
  Stereo = 2,        // channel 0, then channel 1; a mono source gives channel 0 twice
};

// A track's time base: seconds = timestamp × numerator ÷ denominator.
struct TimeBase {
  uint32_t numerator = 1;
  uint32_t denominator = 1;
};

// One decoded block: its first frame on the track's timeline and its samples, interleaved
// F32, a whole number of frames, already trimmed of the container's delay and padding.
struct SourcePacket {
  uint64_t start_frame = 0;
  std::vector<float> samples;
};

// The samples of a clip at the caller's rate: one channel for FirstChannel and Average,
// two for Stereo.
struct SourceClip {
  std::vector<float> samples;
};

class SourceAudio;
Result<SourceAudio> open_source_audio(const std::filesystem::path& path, const CancelFlag& cancel);
Result<std::optional<SourcePacket>> decode_source_packet(SourceAudio& source, const CancelFlag& cancel);
Result<SourceClip> read_source_clip(SourceAudio& source, uint64_t offset, uint64_t length, uint32_t target_rate,
                                    ChannelPolicy policy, bool gain_16bit, const CancelFlag& cancel);

// One opened user file. Holds the file open for reading (our writers kept out) for as long
// as it lives.
class SourceAudio {
 public:
  SourceAudio(SourceAudio&&) noexcept;
  SourceAudio& operator=(SourceAudio&&) noexcept;
  ~SourceAudio();

  uint64_t channel_count() const;  // 1 to 8
  uint64_t frame_count() const;    // greater than 0
  TimeBase time_base() const;
  uint32_t track_id() const;
  uint32_t sample_rate() const;  // 8,000 to 384,000 Hz
  uint32_t codec() const;        // the decoder's codec identifier (FFmpeg's AVCodecID)
  bool codec_is_aac() const;

  struct State;  // the reader, the decoder and the held file; opaque to callers

 private:
  friend Result<SourceAudio> open_source_audio(const std::filesystem::path&, const CancelFlag&);
  friend Result<std::optional<SourcePacket>> decode_source_packet(SourceAudio&, const CancelFlag&);
  friend Result<SourceClip> read_source_clip(SourceAudio&, uint64_t, uint64_t, uint32_t, ChannelPolicy, bool,
                                             const CancelFlag&);
  explicit SourceAudio(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens the file, picks its default track, decodes the first block for the real rate and
// channel count, and counts the frames (decoding the whole file once when the container
// does not state them). Errors: "Cannot read selected audio file" over the system's error,
// FFmpeg's error, "No audio track in selected file", "Unsupported source rate/channel
// layout", "Selected audio has no samples", and "Cancelled." when the flag is set.
Result<SourceAudio> open_source_audio(const std::filesystem::path& path, const CancelFlag& cancel);

// The next decoded block of the track, or nothing at the end of the stream. Errors:
// FFmpeg's error, "Source format changes during decode", "Non-finite source samples",
// "Cancelled.".
Result<std::optional<SourcePacket>> decode_source_packet(SourceAudio& source, const CancelFlag& cancel);

// Reads `length` source frames from `offset`, mixed by `policy` and resampled to
// `target_rate`; seeks first, so clips may be read in any order. `gain_16bit` lifts signed
// 16-bit interleaved PCM by 1 + 2^−15. A clip that runs past the end of the stream is
// shorter, not padded. Errors, checked in this order: "Source clip exceeds bounded worker
// limit", "Unsupported target sample rate", "Source offset exceeds selected audio",
// "Cancelled.", then FFmpeg's errors, "Selected source window contains no samples" and the
// resampler's.
Result<SourceClip> read_source_clip(SourceAudio& source, uint64_t offset, uint64_t length, uint32_t target_rate,
                                    ChannelPolicy policy, bool gain_16bit, const CancelFlag& cancel);

// A timestamp of a track turned into frames at `rate`: whole seconds × rate (saturating)
// plus the fraction × rate rounded half away from zero; negative times give 0.
uint64_t timestamp_to_frames(int64_t timestamp, TimeBase base, uint32_t rate);

// The extension of a path's last component: the text after its last "."; none for a name
// without a "." or whose only "." is its first character, or for a name that is not UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

}  // namespace tamberlin
