/*
 * Builds 16-bit integer PCM WAV files: a 44-byte RIFF header computed from the sample count,
 * channel count and rate, followed by the raw samples in little-endian order.
 * WavPcm16Stream::create checks the size limit and writes the header. Each append writes the next
 * samples and can start a flush of just those bytes. finish checks that exactly the announced
 * count arrived, syncs the file (optionally alongside caller work) and closes it. Calls must go
 * create, then append as often as needed, then finish. write_wav_pcm16 runs that sequence for one
 * whole buffer.
 */
#include "engine/render/wav_writer.h"

#include <tbb/task_group.h>

#include <bit>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

// Little-endian: the low byte goes first, so 0x1234 is written as 0x34 then 0x12.
void put_u16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  // Writes four bytes, lowest first, as every WAV size and rate field requires.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(char((v >> shift) & 0xFF));
}

// 12 bytes for the RIFF header and "WAVE", 24 for the "fmt " chunk with its 16-byte body, and 8
// for the "data" chunk header.
constexpr uint64_t kHeaderBytes = 44;
// The largest value the 32-bit RIFF size field can hold; create compares against it before any
// header is built.
constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFull;

}  // namespace

std::string wav_pcm16_header(uint64_t sample_count, uint16_t channels, uint32_t rate) {
  // sample_count counts interleaved samples over all channels, at 2 bytes each; create has already
  // checked that the total fits 32 bits.
  const uint32_t data_bytes = uint32_t(sample_count * 2);
  const uint16_t block_align = uint16_t(channels * 2);
  std::string h;
  h.reserve(kHeaderBytes);
  h += "RIFF";
  // The RIFF size counts every byte after its own 8: for 1000 samples that is 36 + 2000 = 2036.
  put_u32(h, uint32_t(kHeaderBytes - 8 + data_bytes));
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // integer PCM
  put_u16(h, channels);
  put_u32(h, rate);
  // Byte rate is frames per second times bytes per frame: 48000 Hz stereo gives 48000 * 4 =
  // 192000.
  put_u32(h, rate * block_align);
  put_u16(h, block_align);
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

Result<WavPcm16Stream> WavPcm16Stream::create(const std::filesystem::path& path, uint64_t sample_count,
                                              uint16_t channels, uint32_t rate) {
  // The check is done in 64-bit arithmetic so that it is made before the narrowing cast in the
  // header; sample_count may be at most (0xFFFFFFFF - 36) / 2.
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
  // written_ never exceeds sample_count_, so this subtraction cannot wrap; an oversized append is
  // refused before any byte is written.
  if (samples.size() > sample_count_ - written_) return fail("WAV data exceeds its header");
  // as_bytes yields the host's byte order, which only matches WAV's little-endian layout on a
  // little-endian host.
  static_assert(std::endian::native == std::endian::little, "samples are written in memory order");
  auto bytes = std::as_bytes(samples);
  if (auto r = file_.write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); !r)
    return r;
  // The offset is taken before written_ grows, so it marks where these bytes start: after 100
  // samples the next ones begin at 44 + 200 = 244.
  const uint64_t offset = kHeaderBytes + written_ * 2;
  written_ += samples.size();
  // An empty append starts no flush.
  if (hand_to_disk && !bytes.empty()) return file_.start_flush(offset, bytes.size());
  return {};
}

Result<void> WavPcm16Stream::finish(const std::function<Result<void>()>& while_flushing) {
  // A short stream is refused before any sync or close.
  if (written_ != sample_count_) return fail("WAV data shorter than its header");
  Result<void> flushed;
  Result<void> meanwhile;
  if (while_flushing) {
    // The task captures by reference, so wait() must finish before flushed is read or this frame
    // ends.
    tbb::task_group flushing;
    flushing.run([&flushed, this] { flushed = file_.sync(); });
    meanwhile = while_flushing();
    flushing.wait();
  } else {
    flushed = file_.sync();
  }
  // The flush's failure outranks that of while_flushing, and the file is closed only when both
  // succeed.
  if (!flushed) return flushed;
  if (!meanwhile) return meanwhile;
  return file_.close();
}

Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const int16_t> interleaved,
                             uint16_t channels, uint32_t rate, const std::function<Result<void>()>& while_flushing) {
  auto stream = WavPcm16Stream::create(path, interleaved.size(), channels, rate);
  if (!stream) return fail(stream.error());
  // No early flush is requested because finish syncs the whole file right after.
  if (auto r = stream->append(interleaved, false); !r) return r;
  return stream->finish(while_flushing);
}

Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const int16_t> interleaved,
                             uint16_t channels, uint32_t rate) {
  // An empty function makes finish sync on the calling thread.
  return write_wav_pcm16(path, interleaved, channels, rate, nullptr);
}

}  // namespace tamberlin
