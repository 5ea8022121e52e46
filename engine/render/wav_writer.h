// Our WAV writer: integer PCM, 16 bits per sample, interleaved channels, in a RIFF/WAVE
// file with a 16-byte "fmt " chunk and one "data" chunk; and 32-bit float stereo in the
// extensible layout (a 40-byte "fmt " chunk naming the IEEE-float sub-format).
#pragma once

#include <cstdint>
#include <filesystem>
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

// The 68-byte header of an extensible float stereo file holding `frames` frames: format tag
// 0xFFFE, 2 channels, 32 bits, 32 valid bits, channel mask 3 (front left, front right).
std::string wav_f32_stereo_header(uint64_t frames, uint32_t rate);

// Creates a new file at `path` (fails when anything is there) holding the interleaved
// stereo samples as 32-bit floats, and flushes it to the disk. Fails with "WAV data too
// large" when the sizes do not fit the format's 32-bit fields.
Result<void> write_wav_f32_stereo(const std::filesystem::path& path, std::span<const float> interleaved,
                                  uint32_t rate);

}  // namespace tamberlin
