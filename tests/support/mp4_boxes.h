// MP4 box buffers built by hand: single boxes, sound tracks with a chosen edit list and
// media header, and whole files, for the readers of the encoder priming.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlin::testing {

using Bytes = std::vector<uint8_t>;

// A box with a 32-bit size (or, with `large`, size 1 and a 64-bit size after the type).
Bytes mp4_box(std::string_view type, std::span<const uint8_t> body, bool large = false);
Bytes concat(std::initializer_list<Bytes> parts);

struct SoundTrack {
  std::string handler = "soun";
  std::string sample_entry = "mp4a";
  bool edit_list = true;          // an "edts" box holding an "elst"
  uint8_t elst_version = 0;
  uint32_t entries = 1;           // the entry count written; entries are written up to 2
  int64_t media_time = 2112;
  uint32_t media_rate = 0x00010000;
  std::optional<size_t> elst_size;  // cut the "elst" body to this many bytes
  std::optional<uint8_t> mdhd_version = 0;  // none: no "mdhd"
  uint32_t timescale = 44100;
};

// A "trak" box of a sound track as described.
Bytes sound_trak(const SoundTrack& track);
// The body of a "moov" box holding the tracks.
Bytes moov_body(std::initializer_list<Bytes> traks);
// A whole file: "ftyp", "moov" with the tracks, and a small "mdat".
Bytes mp4_file(std::initializer_list<Bytes> traks);

}  // namespace tamberlin::testing
