// FFmpeg demuxing and decoding over a file the engine already holds open, inside the
// audio decoding module. Bytes reach FFmpeg only through our own AVIOContext on a duplicate
// descriptor, only the listed container formats and codecs are accepted, and FFmpeg never
// opens anything by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/ffmpeg_module.h"
#include "platform/held_file.h"
#include "platform/media_source.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace tamberlin::platform {

// FFmpeg's text for one of its error codes.
std::string ffmpeg_error_text(int code);

// Sets FFmpeg up once per process: its own log lines are dropped (they would otherwise go
// to the standard streams), and no single allocation of it may exceed 256 MiB, so that a
// few bytes of a crafted file cannot make it reserve and clear gigabytes for a chunk or a
// table the file only claims to hold.
void configure_ffmpeg();

struct DemuxerOptions {
  // Comma-separated FFmpeg demuxer names that may read the file.
  std::string formats;
  // The file's extension, used only as a probe hint; ignored unless it is plain ASCII
  // letters and digits.
  std::string extension_hint;
  // Demuxer options as name/value pairs (for example {"ignore_editlist", "1"}).
  std::vector<std::pair<std::string, std::string>> options;
};

// One opened container: the AVIOContext over a duplicate of the caller's descriptor
// (with a 65,536-byte read buffer) and the format context that reads through it.
class DemuxedFile {
 public:
  DemuxedFile(DemuxedFile&&) noexcept;
  DemuxedFile& operator=(DemuxedFile&&) noexcept;
  ~DemuxedFile();

  // Duplicates `fd`, probes the bytes and opens the container. Errors: the duplicate's
  // system error, FFmpeg's error text, or "Unsupported audio container: {name}" when the
  // probe finds a format outside the list.
  static Result<DemuxedFile> open(int fd, const DemuxerOptions& options);

  AVFormatContext* format() const { return format_; }

 private:
  DemuxedFile() = default;
  void reset();
  struct Input;
  std::unique_ptr<Input> input_;
  AVFormatContext* format_ = nullptr;
};

// A decoder for one stream of a demuxed file, on the caller's thread.
class StreamDecoder {
 public:
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  ~StreamDecoder();

  // `codecs` lists the AVCodecID values that may be decoded; any other codec fails with
  // "Unsupported audio codec: {name}". `flags2` is ORed into the context's flags2.
  static Result<StreamDecoder> open(const AVStream* stream, const std::vector<int>& codecs, int flags2 = 0);

  AVCodecContext* context() const { return context_; }

 private:
  StreamDecoder() = default;
  AVCodecContext* context_ = nullptr;
};

// Owned FFmpeg packet and frame.
struct PacketDeleter {
  void operator()(AVPacket* packet) const;
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
PacketPtr new_packet();
FramePtr new_frame();

// Decoded blocks of one stream with timestamps that can be trusted, and seeking that
// lands at or before the time asked for. Streams whose timestamps are coarser than a sample
// (Matroska's milliseconds) are timed by counting samples; where a demuxer cannot seek to
// exact timestamps (Matroska, ADPCM in WAVE, raw ADTS) a seek starts again from the top of
// the file and the caller decodes forward. So does a seek in Ogg: once its demuxer has read
// to the end of a file, it labels the pages it lands on after a seek wrongly.
class BlockReader {
 public:
  BlockReader(BlockReader&&) noexcept;
  BlockReader& operator=(BlockReader&&) noexcept;
  ~BlockReader();

  struct Setup {
    DemuxerOptions demuxer;
    std::vector<int> codecs;  // the AVCodecID values that may be decoded
    int flags2 = 0;           // ORed into the decoder's flags2
  };
  // Takes over an opened container and decodes its stream `index`; every other stream is
  // discarded. `fd` is duplicated again whenever the file has to be opened anew.
  static Result<BlockReader> open(DemuxedFile file, int index, int fd, Setup setup);

  AVFormatContext* format() const;
  AVStream* stream() const;
  AVCodecContext* codec() const;

  // Decodes until a block with samples is ready (true) or the stream has ended (false).
  // `before_read` runs before every packet read; its error ends the call.
  Result<bool> next_block(const std::function<Result<void>()>& before_read = {});
  // The ready block; valid until the next call of next_block or seek.
  const AVFrame* block() const;
  // Its first sample on the stream's timeline, in samples at the block's rate (the
  // timestamp converted and rounded half away from zero, or the count of samples decoded
  // since the last exactly timed block).
  int64_t block_start() const;

  // The next block starts at or before `timestamp` (time-base units).
  Result<void> seek(int64_t timestamp);
  // The next block is the stream's first.
  Result<void> rewind();

 private:
  BlockReader() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// The decoders the module offers (see platform/ffmpeg_module.h).
Result<AudioTrack> open_audio_track(int fd, std::string_view extension);
Result<std::unique_ptr<MediaSourceReader>> open_media_reader(int fd, std::string_view extension);

// Appends a decoded block's samples to `out` as interleaved F32 (frame by frame, channel 0
// first): unsigned 8-bit u × 2^−7 − 1, signed 16-bit s × 2^−15 (single precision), signed
// 32-bit s × 2^−31 in double precision rounded to F32, F32 unchanged, F64 rounded to F32;
// packed or planar. FFmpeg widens 24-bit and unsigned 16/24/32-bit PCM to these formats
// with the same values. Other sample formats fail with "Unsupported decoded sample format".
Result<void> append_interleaved_f32(const AVFrame* frame, std::vector<float>& out);

}  // namespace tamberlin::platform
