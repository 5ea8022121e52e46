// Guides on disk: the latents of part of a recording in the safetensors-layout file
// "sa3.latents/1" (F16 latents and the encoder identity). The writer puts a file in place
// through a staging file while hashing it; the reader checks a file strictly; around them
// the F32/F16 conversions, the choice of a run of latents and the count rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/digest.h"
#include "platform/file_io.h"

namespace tamberlin {

inline constexpr std::string_view kGuideFormat = "sa3.latents/1";
inline constexpr uint64_t kGuideChannels = 256;
inline constexpr uint64_t kGuideFramesPerLatent = 4096;
inline constexpr uint64_t kGuideMaxSampleCount = 2147483647;
// The longest header the reader parses.
inline constexpr uint64_t kGuideMaxHeaderBytes = 65536;
// The writer converts and writes the latents in pieces of this many values (1 MiB).
inline constexpr size_t kGuideWritePiece = 524288;

// A guide in memory.
struct LatentGuide {
  // The encoder pack that made the latents: 16 lowercase hexadecimal characters in every
  // guide the engine makes.
  std::string encoder_identity;
  // 256 x L F16 bit patterns, channel-major: channel c, latent j at c x L + j.
  std::vector<uint16_t> latents;
  // 44,100 Hz frames the latents stand for, 1 to 2,147,483,647.
  uint64_t sample_count = 0;
  // L: latents per channel, one for every 4,096 frames.
  uint64_t latent_count = 0;
  // The music model the guide was made for, by ModelKind index (0 small-music, 1 medium).
  uint8_t variant = 0;
  friend bool operator==(const LatentGuide&, const LatentGuide&) = default;
};

// Writes the guide as a new file at `output` in an existing folder, through the staging
// file "{process id}.staging" beside it, and returns the SHA-256 of the file as 64
// lowercase hexadecimal characters. A failure leaves neither file behind; a set flag
// fails with "Model preparation cancelled".
Result<std::string> write_latent_guide(const LatentGuide& guide, const std::filesystem::path& output,
                                       const CancelFlag& cancel);

// Writes every byte to the file, then feeds them to the hash.
Result<void> write_hashed(platform::FileHandle& file, Sha256& hash, std::span<const uint8_t> bytes);

// Moves the staging file to the output path without replacing a file there.
Result<void> rename_staged_guide(const std::filesystem::path& staging, const std::filesystem::path& output);

// Reads a whole guide file held in memory, checking everything it claims against the
// bytes that are there; the first failed check is the result.
Result<LatentGuide> read_latent_guide(std::span<const uint8_t> bytes);

// The begin and end of a tensor's bytes within the data section of `data_length` bytes,
// after its dtype (3 characters) and shape have been checked.
Result<std::pair<uint64_t, uint64_t>> check_guide_tensor_entry(const json::Value& header, uint64_t data_length,
                                                                std::string_view name, std::string_view dtype,
                                                                std::span<const uint64_t> shape);

// `count` latents from latent `first` of every channel as F32 values, channel-major
// (channel c, latent k at c x count + k); the guide must be of `variant`.
Result<std::vector<float>> guide_segment(const LatentGuide& guide, uint8_t variant, uint64_t first, uint64_t count);

// Passes when 1 <= s <= 2,147,483,647, L >= 1 and (L - 1) x 4096 <= s <= L x 4096.
Result<void> check_guide_sample_count(uint64_t sample_count, uint64_t latent_count);

// Appends each value's binary16 encoding (nearest, ties to even; beyond the range an
// infinity; a NaN keeps the top of its payload and is quiet).
void push_as_f16(std::span<const float> values, std::vector<uint16_t>& out);

}  // namespace tamberlin
