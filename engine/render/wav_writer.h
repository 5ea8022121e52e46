// Our WAV writer: integer PCM, 16 bits per sample, interleaved channels, in a RIFF/WAVE
// file with a 16-byte "fmt " chunk and one "data" chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/file_io.h"

namespace tamberlin {

// The 44-byte header of a file holding `sample_count` interleaved samples.
std::string wav_pcm16_header(uint64_t sample_count, uint16_t channels, uint32_t rate);

// Creates a new file at `path` (fails when anything is there), writes the header and the
// little-endian samples, and flushes it to the disk. Fails with "WAV data too large" when
// the sizes do not fit the format's 32-bit fields.
Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const int16_t> interleaved,
                             uint16_t channels, uint32_t rate);

// The same, running `while_flushing` on the calling thread once every byte is written,
// while the work pool flushes the file to the disk. Returns the first failure of the
// writing, the flush and `while_flushing`, in that order.
Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const int16_t> interleaved,
                             uint16_t channels, uint32_t rate, const std::function<Result<void>()>& while_flushing);

// A WAV file written while its samples become final: the header first, with the sizes of
// the sample count given up front, then the samples in order.
class WavPcm16Stream {
 public:
  // Creates a new file at `path` (fails when anything is there) and writes the header.
  // Fails with "WAV data too large" as write_wav_pcm16 does.
  static Result<WavPcm16Stream> create(const std::filesystem::path& path, uint64_t sample_count, uint16_t channels,
                                       uint32_t rate);
  // Writes the next samples; with `hand_to_disk`, the disk starts writing them at once
  // (without waiting), so that little is left for the flush at the end.
  Result<void> append(std::span<const int16_t> samples, bool hand_to_disk);
  uint64_t samples_written() const { return written_; }
  // Flushes the file to the disk on the work pool while `while_flushing` (if any) runs on
  // the calling thread, then closes it. Returns the first failure of the flush and
  // `while_flushing`, in that order; fails when fewer samples than announced were written.
  Result<void> finish(const std::function<Result<void>()>& while_flushing);

 private:
  WavPcm16Stream() = default;
  platform::FileHandle file_;
  uint64_t sample_count_ = 0;
  uint64_t written_ = 0;
};

}  // namespace tamberlin
