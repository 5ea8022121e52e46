/*
 * Opens audio from a caller's file descriptor through FFmpeg with custom I/O. DemuxedFile
 * duplicates the descriptor, reads it with pread behind an AVIOContext, checks the probed
 * container against an allowed list, and refuses nested opens and protocols. StreamDecoder opens a
 * single-threaded decoder for an allowed audio codec. BlockReader joins the two: it pulls packets
 * of one stream, decodes them into frames and gives each frame a start in samples. Its seek uses
 * the demuxer when timestamps are exact, and otherwise reopens the file from the top through a
 * second duplicate descriptor.
 */
#include "platform/ffmpeg/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace tamberlin::platform {
namespace {

// The size of the AVIOContext buffer each opened file gets.
constexpr int kReadBufferBytes = 65536;
// A cap of 256 MiB on any single FFmpeg allocation, set once by configure_ffmpeg.
constexpr size_t kMaxAllocation = size_t(256) << 20;

// The bytes behind the AVIOContext: a duplicate descriptor read with pread at our own
// position, so the caller's descriptor and its file offset are never touched.
struct FileCursor {
  FileDescriptor fd;
  int64_t position = 0;
};

// EINTR is retried. Other errors become AVERROR(errno), and a zero-byte read becomes AVERROR_EOF.
// A short read is returned as it is, with the position advanced by the bytes read.
int read_bytes(void* opaque, uint8_t* buffer, int size) {
  auto* cursor = static_cast<FileCursor*>(opaque);
  for (;;) {
    ssize_t got = ::pread(cursor->fd.get(), buffer, size_t(size), cursor->position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    cursor->position += got;
    return int(got);
  }
}

// AVSEEK_FORCE is masked off, and AVSEEK_SIZE returns the fstat size without moving. SEEK_END and
// SEEK_CUR are made absolute: SEEK_END with offset -10 on a 1000-byte file sets position 990. Any
// negative result is refused with EINVAL and leaves the position unchanged.
int64_t seek_bytes(void* opaque, int64_t offset, int whence) {
  auto* cursor = static_cast<FileCursor*>(opaque);
  struct stat st {};
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE || whence == SEEK_END) {
    if (::fstat(cursor->fd.get(), &st) != 0) return AVERROR(errno);
    if (whence == AVSEEK_SIZE) return int64_t(st.st_size);
    offset += int64_t(st.st_size);
  } else if (whence == SEEK_CUR) {
    offset += cursor->position;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  cursor->position = offset;
  return offset;
}

// Nothing a demuxer names (a reference to another file, a playlist entry) is opened.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Only 1 to 16 ASCII letters and digits pass, so the hint cannot carry dots or a path: "flac"
// passes, "tar.gz" does not.
bool plain_extension(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A log callback that drops every message.
void quiet_log(void*, int, const char*, va_list) {}

}  // namespace

// When av_strerror has no text for a code, a numbered fallback is returned instead.
std::string ffmpeg_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) != 0) return "Audio decoder error " + std::to_string(code);
  return text;
}

// Runs once per process, even with concurrent callers; DemuxedFile::open calls it before anything
// else.
void configure_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(quiet_log);
    av_max_alloc(kMaxAllocation);
  });
}

// Owns the cursor and the AVIOContext. The context keeps a pointer to `cursor`, so Input lives
// behind a unique_ptr and keeps one address when DemuxedFile moves.
struct DemuxedFile::Input {
  FileCursor cursor;
  AVIOContext* io = nullptr;
  ~Input() {
    if (io) {
      // The buffer is freed through io->buffer, because FFmpeg may have replaced the one first
      // handed in.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

DemuxedFile::DemuxedFile(DemuxedFile&& other) noexcept
    : input_(std::move(other.input_)), format_(std::exchange(other.format_, nullptr)) {}

DemuxedFile& DemuxedFile::operator=(DemuxedFile&& other) noexcept {
  if (this != &other) {
    reset();
    input_ = std::move(other.input_);
    format_ = std::exchange(other.format_, nullptr);
  }
  return *this;
}

DemuxedFile::~DemuxedFile() { reset(); }

// The format context is closed before Input is freed, since it still points at Input's
// AVIOContext.
void DemuxedFile::reset() {
  if (format_) avformat_close_input(&format_);  // custom I/O: the AVIOContext stays ours
  input_.reset();
}

// Each early return leaves `file` partly built; its destructor then frees whatever was set up,
// including the duplicate descriptor and the I/O context.
Result<DemuxedFile> DemuxedFile::open(int fd, const DemuxerOptions& options) {
  configure_ffmpeg();
  DemuxedFile file;
  file.input_ = std::make_unique<Input>();
  // The file is read through its own close-on-exec duplicate, which Input owns and closes; the
  // caller keeps `fd` and its offset.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_text(errno));
  file.input_->cursor.fd = FileDescriptor(copy);

  auto* buffer = static_cast<uint8_t*>(av_malloc(kReadBufferBytes));
  if (!buffer) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  // With write flag 0 and no write callback, the context is read-only; `cursor` is the opaque
  // pointer handed to read_bytes and seek_bytes.
  file.input_->io = avio_alloc_context(buffer, kReadBufferBytes, 0, &file.input_->cursor, read_bytes, nullptr,
                                       seek_bytes);
  if (!file.input_->io) {
    av_free(buffer);
    return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  }

  // The probe sees the bytes and, at most, a made-up name carrying the extension.
  const std::string hint = plain_extension(options.extension_hint) ? "audio." + options.extension_hint : std::string();
  const AVInputFormat* found = nullptr;
  int probed = av_probe_input_buffer2(file.input_->io, &found, hint.c_str(), nullptr, 0, 0);
  if (probed < 0) return fail(ffmpeg_error_text(probed));
  const std::string& allowed = options.formats;
  // The detected format's name must appear in the comma-separated allowed list. Otherwise the file
  // is refused with that name, or with "unknown" when probing found nothing.
  if (!found || av_match_list(found->name, allowed.c_str(), ',') <= 0) {
    return fail("Unsupported audio container: " + std::string(found ? found->name : "unknown"));
  }

  AVFormatContext* format = avformat_alloc_context();
  if (!format) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  format->pb = file.input_->io;
  // Custom I/O makes avformat_close_input leave the AVIOContext to Input. Refusing io_open and
  // allowing no protocols keep the demuxer from reaching any other file or URL, and the format
  // whitelist repeats the allowed list.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuse_nested_open;
  format->format_whitelist = av_strdup(allowed.c_str());
  format->protocol_whitelist = av_strdup("none");
  AVDictionary* dict = nullptr;
  // Extra demuxer options are passed by name; any that avformat_open_input does not consume stay
  // in `dict` and are freed with it.
  for (const auto& [name, value] : options.options) av_dict_set(&dict, name.c_str(), value.c_str(), 0);
  int opened = avformat_open_input(&format, "", found, &dict);  // frees `format` on failure
  av_dict_free(&dict);
  // On failure `format` was already freed by the open, so nothing is stored and Input alone is
  // released.
  if (opened < 0) return fail(ffmpeg_error_text(opened));
  file.format_ = format;
  return file;
}

StreamDecoder::StreamDecoder(StreamDecoder&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

StreamDecoder& StreamDecoder::operator=(StreamDecoder&& other) noexcept {
  if (this != &other) {
    avcodec_free_context(&context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

StreamDecoder::~StreamDecoder() { avcodec_free_context(&context_); }

// The stream's media type and codec id are both checked against `codecs` before any decoder is
// looked up, so an MP3 stream is refused by name even if FFmpeg could decode it.
Result<StreamDecoder> StreamDecoder::open(const AVStream* stream, const std::vector<int>& codecs, int flags2) {
  const AVCodecParameters* params = stream->codecpar;
  const char* name = avcodec_get_name(params->codec_id);
  if (params->codec_type != AVMEDIA_TYPE_AUDIO ||
      std::find(codecs.begin(), codecs.end(), int(params->codec_id)) == codecs.end()) {
    return fail("Unsupported audio codec: " + std::string(name ? name : "unknown"));
  }
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) return fail("Unsupported audio codec: " + std::string(name ? name : "unknown"));
  StreamDecoder decoder;
  decoder.context_ = avcodec_alloc_context3(codec);
  // An early return frees the partly set-up context through ~StreamDecoder.
  if (!decoder.context_) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
  int rc = avcodec_parameters_to_context(decoder.context_, params);
  if (rc < 0) return fail(ffmpeg_error_text(rc));
  // With pkt_timebase set to the stream's base, frame timestamps stay in that base, which
  // next_block converts to samples.
  decoder.context_->pkt_timebase = stream->time_base;
  // A single decoding thread keeps all decoding on the calling thread.
  decoder.context_->thread_count = 1;
  decoder.context_->flags2 |= flags2;
  rc = avcodec_open2(decoder.context_, codec, nullptr);
  if (rc < 0) return fail(ffmpeg_error_text(rc));
  return decoder;
}

void PacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void FrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
PacketPtr new_packet() { return PacketPtr(av_packet_alloc()); }
FramePtr new_frame() { return FramePtr(av_frame_alloc()); }

namespace {

// pts × num × rate ÷ den, rounded half away from zero.
int64_t samples_of(int64_t pts, AVRational base, int rate) {
  const __int128 scaled = (__int128)pts * base.num * rate;
  const __int128 den = base.den;
  const __int128 half = den / 2;
  const __int128 q = scaled >= 0 ? (scaled + half) / den : -((-scaled + half) / den);
  if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(q);
}

// Whether one tick of the time base is no longer than one sample.
bool fine_time_base(AVRational base, int rate) { return rate > 0 && int64_t(base.num) * rate <= base.den; }

// Relies on FFmpeg's codec id order, in which the ADPCM ids run from ADPCM_IMA_QT up to just
// before AMR_NB.
bool is_adpcm(AVCodecID id) { return id >= AV_CODEC_ID_ADPCM_IMA_QT && id < AV_CODEC_ID_AMR_NB; }

}  // namespace

// Everything one BlockReader owns, kept behind a unique_ptr. rewind replaces `file` and `decoder`,
// while `setup`, `index`, `reopen_fd` and `rate` carry over.
struct BlockReader::State {
  DemuxedFile file;
  StreamDecoder decoder;
  int index = 0;
  FileDescriptor reopen_fd;  // a descriptor of the file, for opening it anew
  Setup setup;
  bool demuxer_seeks = false;  // the demuxer's seeks land on exact timestamps
  int rate = 0;                // the rate of the last decoded block

  PacketPtr packet = new_packet();
  FramePtr frame = new_frame();
  bool frame_ready = false;     // `frame` holds the current block
  bool packet_pending = false;  // `packet` was read by a seek and not yet decoded
  bool draining = false;
  bool timed = false;           // `next_sample` continues an exactly timed block
  // The sample just after the last block, used to place a block whose timestamp cannot be used.
  int64_t next_sample = 0;
  // The first sample of the current block, counted at the block's own rate.
  int64_t start = 0;

  State(DemuxedFile f, StreamDecoder d) : file(std::move(f)), decoder(std::move(d)) {}

  AVStream* stream() const { return file.format()->streams[index]; }

  // Drops any held packet and frame and resets every position flag, so nothing from before a seek
  // or reopen is handed out.
  void clear() {
    av_packet_unref(packet.get());
    av_frame_unref(frame.get());
    frame_ready = packet_pending = draining = timed = false;
  }

  // Discards every other stream.
  void select() {
    AVFormatContext* format = file.format();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      // AVDISCARD_ALL lets the demuxer skip other streams' packets; read_packet still filters by
      // index for any that come through.
      format->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
  }

  // The next packet of the stream into `packet`; false at the end of the input.
  Result<bool> read_packet() {
    for (;;) {
      int rc = av_read_frame(file.format(), packet.get());
      if (rc == AVERROR_EOF) return false;
      if (rc < 0) return fail(ffmpeg_error_text(rc));
      if (packet->stream_index == index) return true;
      av_packet_unref(packet.get());
    }
  }
};

BlockReader::BlockReader(BlockReader&&) noexcept = default;
BlockReader& BlockReader::operator=(BlockReader&&) noexcept = default;
BlockReader::~BlockReader() = default;

Result<BlockReader> BlockReader::open(DemuxedFile file, int index, int fd, Setup setup) {
  if (index < 0 || unsigned(index) >= file.format()->nb_streams) return fail("No such stream");
  const AVStream* stream = file.format()->streams[index];
  Result<StreamDecoder> decoder = StreamDecoder::open(stream, setup.codecs, setup.flags2);
  if (!decoder) return fail(decoder.error());
  // A second duplicate, kept only so rewind can open the file again; the first belongs to the
  // DemuxedFile.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_text(errno));
  const AVCodecParameters* params = stream->codecpar;
  // The demuxer is trusted to seek except for the aac, ogg and Matroska demuxers and ADPCM codecs;
  // for those, seek always reopens and decodes from the top.
  const std::string format_name = file.format()->iformat->name;
  const bool demuxer_seeks = format_name != "aac" && format_name != "ogg" &&
                             format_name.find("matroska") == std::string::npos && !is_adpcm(params->codec_id);
  BlockReader reader;
  reader.state_ = std::make_unique<State>(std::move(file), std::move(*decoder));
  reader.state_->index = index;
  reader.state_->reopen_fd = FileDescriptor(copy);
  reader.state_->setup = std::move(setup);
  reader.state_->demuxer_seeks = demuxer_seeks;
  // The stream's declared rate, used until the first decoded block supplies its own.
  reader.state_->rate = params->sample_rate;
  reader.state_->select();
  return reader;
}

AVFormatContext* BlockReader::format() const { return state_->file.format(); }
AVStream* BlockReader::stream() const { return state_->stream(); }
AVCodecContext* BlockReader::codec() const { return state_->decoder.context(); }
const AVFrame* BlockReader::block() const { return state_->frame.get(); }
int64_t BlockReader::block_start() const { return state_->start; }

// Frames are pulled first, and a packet is fed only when the decoder answers EAGAIN. `before_read`
// runs before each file read, and its failure ends the call. At the end of input, a null packet
// starts draining; a later EAGAIN or EOF then returns false.
Result<bool> BlockReader::next_block(const std::function<Result<void>()>& before_read) {
  State& s = *state_;
  if (s.frame_ready) {
    av_frame_unref(s.frame.get());
    s.frame_ready = false;
  }
  AVCodecContext* codec = s.decoder.context();
  for (;;) {
    int rc = avcodec_receive_frame(codec, s.frame.get());
    if (rc == 0) {
      // Frames with no samples are discarded, and the decoder is asked again.
      if (s.frame->nb_samples <= 0) {
        av_frame_unref(s.frame.get());
        continue;
      }
      // Timestamps of a fine time base are taken as they are; a coarse one (or none) is
      // continued by counting from the last timed block.
      const int rate = s.frame->sample_rate;
      s.rate = rate;
      int64_t pts = s.frame->pts != AV_NOPTS_VALUE ? s.frame->pts : s.frame->best_effort_timestamp;
      // At base 1/1000 and 44100 Hz, the first block takes its pts (20 gives sample 882), and
      // later blocks continue from next_sample. At base 1/44100, every pts is used directly. A
      // first block with no timestamp starts at 0.
      if (pts != AV_NOPTS_VALUE && (fine_time_base(s.stream()->time_base, rate) || !s.timed)) {
        s.start = samples_of(pts, s.stream()->time_base, rate);
      } else {
        s.start = s.timed ? s.next_sample : 0;
      }
      s.timed = true;
      s.next_sample = s.start + s.frame->nb_samples;
      s.frame_ready = true;
      return true;
    }
    if (rc == AVERROR_EOF) return false;
    if (rc != AVERROR(EAGAIN)) return fail(ffmpeg_error_text(rc));
    // EAGAIN while draining means no more frames will come.
    if (s.draining) return false;
    // A packet already read by seek is decoded before any new read.
    if (!s.packet_pending) {
      if (before_read) {
        if (Result<void> go = before_read(); !go) return fail(go.error());
      }
      Result<bool> got = s.read_packet();
      if (!got) return fail(got.error());
      if (!*got) {
        // The end of the input: the decoder gives up what it still holds.
        s.draining = true;
        rc = avcodec_send_packet(codec, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) return fail(ffmpeg_error_text(rc));
        continue;
      }
    }
    s.packet_pending = false;
    rc = avcodec_send_packet(codec, s.packet.get());
    // The packet is unreferenced right after sending, so `packet` is empty for the next read.
    av_packet_unref(s.packet.get());
    if (rc < 0) return fail(ffmpeg_error_text(rc));
  }
}

// `timestamp` is in the stream's time base, as av_seek_frame takes it for a given stream index.
Result<void> BlockReader::seek(int64_t timestamp) {
  State& s = *state_;
  // Timestamps coarser than a sample cannot say where a seek landed.
  if (!s.demuxer_seeks || !fine_time_base(s.stream()->time_base, s.rate)) return rewind();
  // One second in stream ticks, and at least one: the smallest distance each retry steps back,
  // e.g. 44100 ticks at base 1/44100.
  const int64_t step_back = std::max<int64_t>(av_rescale_q(1, AVRational{1, 1}, s.stream()->time_base), 1);
  int64_t target = timestamp;
  // A demuxer may land a little after the target: step back until the first packet starts
  // at or before it; in the end, start from the top.
  for (int attempt = 0; attempt < 8; ++attempt) {
    s.clear();
    if (av_seek_frame(s.file.format(), s.index, target, AVSEEK_FLAG_BACKWARD) < 0) return rewind();
    avcodec_flush_buffers(s.decoder.context());
    Result<bool> got = s.read_packet();
    if (!got) return fail(got.error());
    // When no packet of the stream follows the seek, the reader is left at the end of the input.
    if (!*got) return {};
    s.packet_pending = true;
    const int64_t landed = s.packet->pts;
    // A packet without a pts is accepted where it lands.
    if (landed == AV_NOPTS_VALUE || landed <= timestamp) return {};
    target -= std::max(2 * (landed - timestamp), step_back);
  }
  return rewind();
}

// Reopens the file through reopen_fd with the same demuxer options and a fresh decoder, so the
// next block comes from the start. The old file and decoder are replaced only after both new ones
// have opened.
Result<void> BlockReader::rewind() {
  State& s = *state_;
  s.clear();
  Result<DemuxedFile> file = DemuxedFile::open(s.reopen_fd.get(), s.setup.demuxer);
  if (!file) return fail(file.error());
  if (unsigned(s.index) >= file->format()->nb_streams) return fail("No such stream");
  Result<StreamDecoder> decoder = StreamDecoder::open(file->format()->streams[s.index], s.setup.codecs, s.setup.flags2);
  if (!decoder) return fail(decoder.error());
  s.decoder = std::move(*decoder);
  s.file = std::move(*file);
  s.select();
  return {};
}

// Appends frames × channels values, interleaved. For example, a planar stereo S16 block with L =
// [a, b] and R = [c, d] appends a, c, b, d, each scaled by 2^-15.
Result<void> append_interleaved_f32(const AVFrame* frame, std::vector<float>& out) {
  const auto format = AVSampleFormat(frame->format);
  const size_t channels = size_t(std::max(frame->ch_layout.nb_channels, 0));
  const size_t frames = size_t(std::max(frame->nb_samples, 0));
  const bool planar = av_sample_fmt_is_planar(format);
  const size_t base = out.size();
  out.resize(base + frames * channels);
  float* dst = out.data() + base;
  // Sample i of channel c in the block, whatever its layout.
  auto each = [&](auto convert, auto* type_tag) {
    using T = std::remove_pointer_t<decltype(type_tag)>;
    for (size_t c = 0; c < channels; ++c) {
      const T* src = planar ? reinterpret_cast<const T*>(frame->extended_data[c])
                            : reinterpret_cast<const T*>(frame->extended_data[0]) + c;
      const size_t step = planar ? 1 : channels;
      for (size_t i = 0; i < frames; ++i) dst[i * channels + c] = convert(src[i * step]);
    }
  };
  // Planar formats reduce to their packed type and are told apart by `planar`; any other type
  // undoes the resize and fails.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // U8 is offset binary: 0 maps to -1, 128 maps to 0, and 255 maps to 0.9921875.
      each([](uint8_t u) { return float(u) * 0x1p-7f - 1.0f; }, static_cast<uint8_t*>(nullptr));
      break;
    case AV_SAMPLE_FMT_S16:
      each([](int16_t s) { return float(s) * 0x1p-15f; }, static_cast<int16_t*>(nullptr));
      break;
    case AV_SAMPLE_FMT_S32:
      // S32 is scaled in double before rounding to float, so -2^31 maps exactly to -1.
      each([](int32_t s) { return float(double(s) * 0x1p-31); }, static_cast<int32_t*>(nullptr));
      break;
    case AV_SAMPLE_FMT_FLT:
      each([](float f) { return f; }, static_cast<float*>(nullptr));
      break;
    case AV_SAMPLE_FMT_DBL:
      each([](double d) { return float(d); }, static_cast<double*>(nullptr));
      break;
    default:
      out.resize(base);
      return fail("Unsupported decoded sample format");
  }
  return {};
}

}  // namespace tamberlin::platform
