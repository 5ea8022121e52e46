// The system decoders' source reader over FFmpeg, inside the audio decoding module.
#include "platform/ffmpeg/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <optional>
#include <utility>

namespace tamberlin::platform {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr AVRational kTickBase{1, int(kTicksPerSecond)};

// What the system's own decoders read: MP3, the MPEG-4 family, ADTS, WAVE, FLAC and
// Matroska containers.
constexpr std::string_view kSystemFormats = "mp3,mov,mp4,m4a,3gp,3g2,mj2,aac,wav,flac,matroska,webm";

const std::vector<int>& system_codecs() {
  static const std::vector<int> codecs = {
      AV_CODEC_ID_MP3,       AV_CODEC_ID_AAC,       AV_CODEC_ID_ALAC,      AV_CODEC_ID_FLAC,
      AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE,
      AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_F32LE,
      AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_PCM_ALAW,
      AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_ADPCM_MS,  AV_CODEC_ID_ADPCM_IMA_WAV,
  };
  return codecs;
}

// The reader over FFmpeg. The MOV demuxer ignores edit lists and the decoder skips no
// samples, so the stream starts with its priming, as the system's reader delivers it.
class FfmpegSourceReader final : public MediaSourceReader {
 public:
  FfmpegSourceReader(DemuxedFile demuxer, int fd, DemuxerOptions options)
      : demuxer_(std::move(demuxer)), fd_(fd), options_(std::move(options)) {}

  Result<void> select_first_audio_stream() override {
    AVFormatContext* format = demuxer_->format();
    stream_ = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        stream_ = int(i);
        break;
      }
    }
    if (stream_ < 0) return fail(result_error(kResultInvalidStream));
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      format->streams[i]->discard = int(i) == stream_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    return measure_duration();
  }

  Result<void> set_float_output() override {
    if (stream_ < 0) return fail(result_error(kResultInvalidStream));
    Result<BlockReader> reader = BlockReader::open(
        std::move(*demuxer_), stream_, fd_, BlockReader::Setup{options_, system_codecs(), AV_CODEC_FLAG2_SKIP_MANUAL});
    demuxer_.reset();
    if (!reader) return fail(result_error(kResultNoDecoder, reader.error().to_string()));
    reader_.emplace(std::move(*reader));
    if (duration_ == 0) {
      if (Result<void> counted = count_duration(); !counted) return counted;
    }
    const AVCodecParameters* params = reader_->stream()->codecpar;
    format_ = AudioFormat{uint32_t(std::max(params->sample_rate, 0)), uint32_t(std::max(params->ch_layout.nb_channels, 0))};
    // The output type is the first decoded block's: a decoder may double the rate of the
    // container's description (spectral band replication) or change the channels.
    Result<bool> first = reader_->next_block();
    if (!first) return fail(result_error(kResultInvalidFile, first.error().to_string()));
    if (*first) {
      format_ = AudioFormat{uint32_t(reader_->block()->sample_rate), uint32_t(reader_->block()->ch_layout.nb_channels)};
      block_ready_ = true;
    }
    return {};
  }

  Result<AudioFormat> current_format() override {
    if (!reader_) return fail(result_error(kResultInvalidStream));
    return format_;
  }

  Result<uint64_t> duration() override {
    if (stream_ < 0) return fail(result_error(kResultInvalidStream));
    return duration_;
  }

  Result<void> set_position(int64_t position) override {
    if (!reader_) return fail(result_error(kResultInvalidStream));
    block_ready_ = false;
    const int64_t target =
        av_rescale_q_rnd(std::max<int64_t>(position, 0), kTickBase, reader_->stream()->time_base, AV_ROUND_DOWN);
    if (Result<void> sought = reader_->seek(target); !sought) {
      return fail(result_error(kResultFail, sought.error().to_string()));
    }
    return {};
  }

  Result<MediaRead> read_sample() override {
    if (!reader_) return fail(result_error(kResultInvalidStream));
    MediaRead read;
    if (!block_ready_) {
      Result<bool> got = reader_->next_block();
      if (!got) return fail(result_error(kResultInvalidFile, got.error().to_string()));
      if (!*got) {
        read.flags = kReadEndOfStream;
        return read;
      }
    }
    block_ready_ = false;
    const AVFrame* block = reader_->block();
    const AudioFormat seen{uint32_t(block->sample_rate), uint32_t(block->ch_layout.nb_channels)};
    if (seen.sample_rate != format_.sample_rate || seen.channel_count != format_.channel_count) {
      read.flags |= kReadCurrentMediaTypeChanged;
      format_ = seen;
    }
    read.timestamp = av_rescale_rnd(reader_->block_start(), kTicksPerSecond, std::max(block->sample_rate, 1),
                                    AV_ROUND_NEAR_INF);
    samples_.clear();
    Result<void> converted = append_interleaved_f32(block, samples_);
    if (!converted) return fail(result_error(kResultFail, converted.error().to_string()));
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples_.data());
    read.buffer.emplace(bytes, bytes + samples_.size() * sizeof(float));
    return read;
  }

 private:
  // The duration the container gives: the movie header of an MPEG-4 file, the stream's own
  // length otherwise; 0 when it gives none.
  Result<void> measure_duration() {
    const AVFormatContext* format = demuxer_->format();
    const AVStream* audio = format->streams[stream_];
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      duration_ = uint64_t(av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, kTickBase));
    } else if (audio->duration != AV_NOPTS_VALUE && audio->duration > 0) {
      duration_ = uint64_t(av_rescale_q_rnd(audio->duration, audio->time_base, kTickBase, AV_ROUND_NEAR_INF));
    }
    return {};
  }

  // A stream that states no length (raw ADTS, MP3 without an information frame) is decoded
  // once to its end, then read again from the top.
  Result<void> count_duration() {
    int64_t end = 0;
    int rate = 0;
    for (;;) {
      Result<bool> got = reader_->next_block();
      if (!got) return fail(result_error(kResultInvalidFile, got.error().to_string()));
      if (!*got) break;
      rate = reader_->block()->sample_rate;
      end = std::max(end, reader_->block_start() + reader_->block()->nb_samples);
    }
    if (rate > 0) duration_ = uint64_t(av_rescale_rnd(end, kTicksPerSecond, rate, AV_ROUND_NEAR_INF));
    if (Result<void> back = reader_->rewind(); !back) return fail(result_error(kResultFail, back.error().to_string()));
    return {};
  }

  std::optional<DemuxedFile> demuxer_;  // until the decoder takes it over
  int fd_;
  DemuxerOptions options_;
  std::optional<BlockReader> reader_;
  int stream_ = -1;
  uint64_t duration_ = 0;
  bool block_ready_ = false;  // the reader holds a block not yet delivered
  AudioFormat format_;
  std::vector<float> samples_;
};

}  // namespace

Result<std::unique_ptr<MediaSourceReader>> open_media_reader(int fd, std::string_view extension) {
  DemuxerOptions options{std::string(kSystemFormats), std::string(extension), {{"ignore_editlist", "1"}}};
  Result<DemuxedFile> demuxer = DemuxedFile::open(fd, options);
  if (!demuxer) return fail(result_error(kResultUnsupportedStream, demuxer.error().to_string()));
  return std::unique_ptr<MediaSourceReader>(
      std::make_unique<FfmpegSourceReader>(std::move(*demuxer), fd, std::move(options)));
}

}  // namespace tamberlin::platform
