#include "engine/render/wav_writer.h"

#include <tbb/task_group.h>

#include <bit>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

void put_u16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(char((v >> shift) & 0xFF));
}

constexpr uint64_t kHeaderBytes = 44;
constexpr uint64_t kFloatHeaderBytes = 68;
constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFull;

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 00000003-0000-0010-8000-00aa00389b71, as stored.
constexpr uint8_t kIeeeFloatSubformat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

std::string wav_pcm16_header(uint64_t sample_count, uint16_t channels, uint32_t rate) {
  const uint32_t data_bytes = uint32_t(sample_count * 2);
  const uint16_t block_align = uint16_t(channels * 2);
  std::string h;
  h.reserve(kHeaderBytes);
  h += "RIFF";
  put_u32(h, uint32_t(kHeaderBytes - 8 + data_bytes));
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // integer PCM
  put_u16(h, channels);
  put_u32(h, rate);
  put_u32(h, rate * block_align);
  put_u16(h, block_align);
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

Result<WavPcm16Stream> WavPcm16Stream::create(const std::filesystem::path& path, uint64_t sample_count,
                                              uint16_t channels, uint32_t rate) {
  if (kHeaderBytes - 8 + sample_count * 2 > kMaxRiffSize) return fail("WAV data too large");
  auto file = platform::FileHandle::create_new(path);
  if (!file) return fail(file.error());
  WavPcm16Stream stream;
  stream.file_ = std::move(*file);
  stream.sample_count_ = sample_count;
  std::string header = wav_pcm16_header(sample_count, channels, rate);
  if (auto r = stream.file_.write_all(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size())); !r)
    return fail(r.error());
  return stream;
}

Result<void> WavPcm16Stream::append(std::span<const int16_t> samples, bool hand_to_disk) {
  if (samples.size() > sample_count_ - written_) return fail("WAV data exceeds its header");
  static_assert(std::endian::native == std::endian::little, "samples are written in memory order");
  auto bytes = std::as_bytes(samples);
  if (auto r = file_.write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); !r)
    return r;
  const uint64_t offset = kHeaderBytes + written_ * 2;
  written_ += samples.size();
  if (hand_to_disk && !bytes.empty()) return file_.start_flush(offset, bytes.size());
  return {};
}

Result<void> WavPcm16Stream::finish(const std::function<Result<void>()>& while_flushing) {
  if (written_ != sample_count_) return fail("WAV data shorter than its header");
  Result<void> flushed;
  Result<void> meanwhile;
  if (while_flushing) {
    tbb::task_group flushing;
    flushing.run([&flushed, this] { flushed = file_.sync(); });
    meanwhile = while_flushing();
    flushing.wait();
  } else {
    flushed = file_.sync();
  }
  if (!flushed) return flushed;
  if (!meanwhile) return meanwhile;
  return file_.close();
}

Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const int16_t> interleaved,
                             uint16_t channels, uint32_t rate, const std::function<Result<void>()>& while_flushing) {
  auto stream = WavPcm16Stream::create(path, interleaved.size(), channels, rate);
  if (!stream) return fail(stream.error());
  if (auto r = stream->append(interleaved, false); !r) return r;
  return stream->finish(while_flushing);
}

Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const int16_t> interleaved,
                             uint16_t channels, uint32_t rate) {
  return write_wav_pcm16(path, interleaved, channels, rate, nullptr);
}

std::string wav_f32_stereo_header(uint64_t frames, uint32_t rate) {
  constexpr uint16_t kChannels = 2;
  constexpr uint16_t kBlockAlign = kChannels * 4;
  const uint32_t data_bytes = uint32_t(frames * kBlockAlign);
  std::string h;
  h.reserve(kFloatHeaderBytes);
  h += "RIFF";
  put_u32(h, uint32_t(kFloatHeaderBytes - 8 + data_bytes));
  h += "WAVEfmt ";
  put_u32(h, 40);
  put_u16(h, 0xFFFE);  // WAVE_FORMAT_EXTENSIBLE
  put_u16(h, kChannels);
  put_u32(h, rate);
  put_u32(h, rate * kBlockAlign);
  put_u16(h, kBlockAlign);
  put_u16(h, 32);  // bits per sample
  put_u16(h, 22);  // extension size
  put_u16(h, 32);  // valid bits
  put_u32(h, 3);   // front left, front right
  h.append(reinterpret_cast<const char*>(kIeeeFloatSubformat), sizeof kIeeeFloatSubformat);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

Result<void> write_wav_f32_stereo(const std::filesystem::path& path, std::span<const float> interleaved,
                                  uint32_t rate) {
  if (kFloatHeaderBytes - 8 + uint64_t(interleaved.size()) * 4 > kMaxRiffSize) return fail("WAV data too large");
  auto file = platform::FileHandle::create_new(path);
  if (!file) return fail(file.error());
  const std::string header = wav_f32_stereo_header(interleaved.size() / 2, rate);
  if (auto r = file->write_all(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size())); !r)
    return r;
  static_assert(std::endian::native == std::endian::little, "samples are written in memory order");
  auto bytes = std::as_bytes(interleaved);
  if (auto r = file->write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); !r)
    return r;
  if (auto r = file->sync(); !r) return r;
  return file->close();
}

}  // namespace tamberlin
