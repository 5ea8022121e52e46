// The FFmpeg-backed decoders live in their own shared module, "libtamberlin_ffmpeg.so" beside
// the executable, so that FFmpeg and its libraries are loaded only when a job first decodes a
// user's audio file. This header is the module's whole interface, free of FFmpeg's types, and
// the loader that opens it once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/media_source.h"

namespace tamberlin::platform {

// The file name of the module, looked for in the folder of the running executable.
inline constexpr std::string_view kFfmpegModuleFile = "libtamberlin_ffmpeg.so";
// The module's one exported symbol: a function returning its FfmpegModule table.
inline constexpr const char* kFfmpegModuleSymbol = "tamberlin_ffmpeg_module";
// Raised whenever the table or a type it passes changes shape.
inline constexpr uint32_t kFfmpegModuleVersion = 1;

// The decoded block that a reader holds ready.
struct DecodedBlock {
  // Its first sample on the track's timeline, in samples at the block's rate.
  int64_t start = 0;
  uint64_t frames = 0;
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
};

// One audio track of a user's file, decoded block by block on the caller's thread, with
// seeks that land at or before the time asked for (or start again from the top where the
// container cannot seek exactly).
class AudioTrackReader {
 public:
  virtual ~AudioTrackReader() = default;
  // Decodes until a block with samples is ready (true) or the track has ended (false).
  // `before_read` runs before every packet read; its error ends the call.
  virtual Result<bool> next_block(const std::function<Result<void>()>& before_read) = 0;
  // The ready block; valid until the next call of next_block or seek.
  virtual DecodedBlock block() const = 0;
  // Appends the ready block's samples to `out` as interleaved F32 (frame by frame, channel 0
  // first). Error: "Unsupported decoded sample format".
  virtual Result<void> append_block(std::vector<float>& out) const = 0;
  // The next block starts at or before `timestamp` (time-base units).
  virtual Result<void> seek(int64_t timestamp) = 0;

  // What the container states of the track's timing as it reads now.
  struct Timing {
    // The time base; 0/0 when the container gives none.
    uint32_t numerator = 0;
    uint32_t denominator = 0;
    // The track's length in time-base units; 0 when the container states none.
    int64_t duration = 0;
  };
  virtual Timing timing() const = 0;
};

// A track opened for the portable decoder, with what its container states.
struct AudioTrack {
  std::unique_ptr<AudioTrackReader> reader;
  uint32_t index = 0;  // the chosen stream
  uint32_t codec = 0;  // FFmpeg's AVCodecID of the track
  bool codec_is_aac = false;
  bool codec_is_s16_interleaved = false;  // signed 16-bit interleaved PCM, either byte order
  // FFmpeg's text for the end of the input, for a track that ends before its first block.
  std::string end_of_file_text;
};

// What the module offers; every function runs on the caller's thread.
struct FfmpegModule {
  uint32_t version = 0;
  // FFmpeg's one-time set-up: its log lines dropped and its allocations bounded.
  void (*configure)() = nullptr;
  // The portable decoder's open: WAVE, FLAC, Ogg, Matroska/WebM, the MPEG-4 family and ADTS
  // read from a duplicate of `fd` (the extension only a probe hint); the default track with
  // its decoder. Errors: FFmpeg's, "Unsupported audio container: {name}", "Unsupported audio
  // codec: {name}", "No audio track in selected file".
  Result<AudioTrack> (*open_audio_track)(int fd, std::string_view extension) = nullptr;
  // The system decoders' source reader over a duplicate of `fd` (see media_source.h).
  Result<std::unique_ptr<MediaSourceReader>> (*open_media_reader)(int fd, std::string_view extension) = nullptr;
};

// The module, loaded and set up on the first call and kept for the life of the process.
// A program that links the FFmpeg layer in (the fuzz targets) uses that copy instead.
// Error: "Cannot load the audio decoding module {path}" over the loader's own text, which
// names the library that is missing.
Result<const FfmpegModule*> ffmpeg_module();

}  // namespace tamberlin::platform
