// The encoder priming of AAC audio in an MP4 file, read from the file's own boxes: the
// media time of the sound track's single edit, in frames at the decoder's output rate.
// Files that are not MP4, or have no such edit, have none. Malformed boxes are errors.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamberlin {

// One box of a byte range: its four type letters and its body (the bytes after the header).
struct Mp4Box {
  std::array<char, 4> type{};
  std::span<const uint8_t> body;
  std::string_view type_name() const { return std::string_view(type.data(), type.size()); }
};

// Priming frames (0 for none) of the file at `path` at `output_rate`. Structural faults give
// "Invalid AAC edit timeline"; opening and reading the file give the system's error.
Result<uint64_t> read_aac_priming(const std::filesystem::path& path, uint32_t output_rate);
// The same over a descriptor already open for reading (read with positioned reads; its own
// file offset is not used).
Result<uint64_t> read_aac_priming_at(int fd, uint32_t output_rate);

// The boxes of a byte range in order, or "Invalid AAC edit timeline".
Result<std::vector<Mp4Box>> list_mp4_boxes(std::span<const uint8_t> bytes);
// The body of the first box of `type` in the range, or none; listing errors pass on.
Result<std::optional<std::span<const uint8_t>>> find_mp4_box(std::span<const uint8_t> bytes, std::string_view type);
// The priming of the first sound track in a "moov" body, 0 for none.
Result<uint64_t> find_aac_edit_priming(std::span<const uint8_t> moov_body, uint32_t output_rate);

}  // namespace tamberlin
