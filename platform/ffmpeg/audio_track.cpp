// The portable decoder's tracks over FFmpeg, inside the audio decoding module.
#include "platform/ffmpeg/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <utility>

namespace tamberlin::platform {
namespace {

// The containers and codecs of the portable path. MP3 and Opus are not among them: the
// callers send MP3 files to the system decoders.
constexpr std::string_view kPortableFormats = "wav,flac,ogg,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,aac";

// Built once on first use. It lists the codec ids the portable path decodes: PCM variants, two
// ADPCM kinds, FLAC, ALAC, AAC and Vorbis. StreamDecoder::open refuses any stream whose id is not
// here.
const std::vector<int>& portable_codecs() {
  static const std::vector<int> codecs = {
      AV_CODEC_ID_PCM_U8,        AV_CODEC_ID_PCM_S8,        AV_CODEC_ID_PCM_S16LE,     AV_CODEC_ID_PCM_S16BE,
      AV_CODEC_ID_PCM_U16LE,     AV_CODEC_ID_PCM_U16BE,     AV_CODEC_ID_PCM_S24LE,     AV_CODEC_ID_PCM_S24BE,
      AV_CODEC_ID_PCM_U24LE,     AV_CODEC_ID_PCM_U24BE,     AV_CODEC_ID_PCM_S32LE,     AV_CODEC_ID_PCM_S32BE,
      AV_CODEC_ID_PCM_U32LE,     AV_CODEC_ID_PCM_U32BE,     AV_CODEC_ID_PCM_F32LE,     AV_CODEC_ID_PCM_F32BE,
      AV_CODEC_ID_PCM_F64LE,     AV_CODEC_ID_PCM_F64BE,     AV_CODEC_ID_PCM_ALAW,      AV_CODEC_ID_PCM_MULAW,
      AV_CODEC_ID_PCM_S8_PLANAR, AV_CODEC_ID_PCM_S16LE_PLANAR, AV_CODEC_ID_PCM_S16BE_PLANAR,
      AV_CODEC_ID_PCM_S24LE_PLANAR, AV_CODEC_ID_PCM_S32LE_PLANAR, AV_CODEC_ID_ADPCM_MS, AV_CODEC_ID_ADPCM_IMA_WAV,
      AV_CODEC_ID_FLAC,          AV_CODEC_ID_ALAC,          AV_CODEC_ID_AAC,           AV_CODEC_ID_VORBIS,
  };
  return codecs;
}

// The default track: the first stream, unless the container marks another as default
// while leaving the first unmarked.
int default_stream(const AVFormatContext* format) {
  // For example, streams [unmarked, unmarked, default] give 2, and [default, default] give 0. No
  // stream at all gives -1, which open_audio_track reports as having no audio track.
  if (format->nb_streams == 0) return -1;
  if (format->streams[0]->disposition & AV_DISPOSITION_DEFAULT) return 0;
  for (unsigned i = 1; i < format->nb_streams; ++i) {
    if (format->streams[i]->disposition & AV_DISPOSITION_DEFAULT) return int(i);
  }
  return 0;
}

// Adapts a BlockReader to AudioTrackReader: the current AVFrame becomes a DecodedBlock, and the
// stream's time base and duration become Timing.
class FfmpegTrackReader final : public AudioTrackReader {
 public:
  explicit FfmpegTrackReader(BlockReader reader) : reader_(std::move(reader)) {}

  Result<bool> next_block(const std::function<Result<void>()>& before_read) override {
    return reader_.next_block(before_read);
  }

  DecodedBlock block() const override {
    const AVFrame* frame = reader_.block();
    // Negative sample counts, rates or channel counts are clamped to 0 before the unsigned casts.
    return DecodedBlock{reader_.block_start(), uint64_t(std::max(frame->nb_samples, 0)),
                        uint32_t(std::max(frame->sample_rate, 0)), uint32_t(std::max(frame->ch_layout.nb_channels, 0))};
  }

  Result<void> append_block(std::vector<float>& out) const override {
    return append_interleaved_f32(reader_.block(), out);
  }

  Result<void> seek(int64_t timestamp) override { return reader_.seek(timestamp); }

  Timing timing() const override {
    const AVStream* stream = reader_.stream();
    Timing timing;
    // A time base with a non-positive part keeps Timing's default numerator and denominator; an
    // unknown or non-positive duration leaves the duration unset.
    if (stream->time_base.num > 0 && stream->time_base.den > 0) {
      timing.numerator = uint32_t(stream->time_base.num);
      timing.denominator = uint32_t(stream->time_base.den);
    }
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) timing.duration = stream->duration;
    return timing;
  }

 private:
  BlockReader reader_;
};

}  // namespace

// The demuxer accepts only the kPortableFormats containers, with the extension as a probing hint.
// The same options go to the BlockReader, so a rewind reopens the file under the same rules;
// flags2 of 0 adds no decoder flags.
Result<AudioTrack> open_audio_track(int fd, std::string_view extension) {
  DemuxerOptions options{std::string(kPortableFormats), std::string(extension), {}};
  Result<DemuxedFile> demuxer = DemuxedFile::open(fd, options);
  if (!demuxer) return fail(demuxer.error());
  const int index = default_stream(demuxer->format());
  if (index < 0) return fail("No audio track in selected file");
  // The codec id is read here, while the demuxer is still owned locally, before it is moved into
  // the reader.
  const AVCodecID codec = demuxer->format()->streams[index]->codecpar->codec_id;
  Result<BlockReader> reader =
      BlockReader::open(std::move(*demuxer), index, fd, BlockReader::Setup{std::move(options), portable_codecs(), 0});
  if (!reader) return fail(reader.error());
  AudioTrack track;
  track.reader = std::make_unique<FfmpegTrackReader>(std::move(*reader));
  track.index = uint32_t(index);
  track.codec = uint32_t(codec);
  // These flags are derived from the codec id alone: AAC, or 16-bit little- or big-endian PCM.
  track.codec_is_aac = codec == AV_CODEC_ID_AAC;
  track.codec_is_s16_interleaved = codec == AV_CODEC_ID_PCM_S16LE || codec == AV_CODEC_ID_PCM_S16BE;
  // FFmpeg's wording for its end-of-file code is kept with the track.
  track.end_of_file_text = ffmpeg_error_text(AVERROR_EOF);
  return track;
}

}  // namespace tamberlin::platform
