// Our WAV writer: integer PCM, 16 bits per sample, interleaved channels, in a RIFF/WAVE
// file with a 16-byte "fmt " chunk and one "data" chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"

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

}  // namespace tamberlin
