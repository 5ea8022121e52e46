/*
 * Finds the AAC encoder priming of an MP4 file as a frame count at a chosen output rate.
 * read_aac_priming_at walks only the top-level box headers with positioned reads until it meets
 * "moov", reads that one body whole and hands it to find_aac_edit_priming, which descends through
 * trak, mdia, minf, stbl and edts with find_mp4_box. list_mp4_boxes and find_mp4_box work on
 * in-memory byte ranges, and every body they return is a span into the caller's buffer, so that
 * buffer must outlive it. A missing expected box gives 0, while a box whose sizes do not fit its
 * range is an error.
 */
#include "engine/track/mp4_priming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/file_io.h"
#include "platform/held_file.h"

namespace tamberlin {
namespace {

// Caps both the boxes listed in one range and the top-level headers passed in a file, so a file
// made of many tiny boxes cannot keep the walk going without bound.
constexpr size_t kMaxBoxes = 10000;
// The largest "moov" body, in bytes, that is read into memory; a larger one is an error instead of
// an allocation of that size.
constexpr uint64_t kMaxMoovBody = 8388608;
constexpr std::string_view kInvalid = "Invalid AAC edit timeline";

// Big-endian reads, the byte order of every MP4 size and field; be64 joins two be32 halves, high
// half first.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Box types accepted as the first box of a file; any other first box means the file is not treated
// as MP4 and has no priming.
bool is_mp4_top_level(std::string_view type) {
  return type == "ftyp" || type == "wide" || type == "free" || type == "skip" || type == "moov" || type == "mdat";
}

// Reads exactly buffer.size() bytes at `offset`; a short read is an error.
Result<void> read_exact(int fd, uint64_t offset, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    // pread takes the position explicitly and does not move the descriptor's own file offset.
    ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, off_t(offset + done));
    // A read interrupted by a signal is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    // Zero bytes means the file ended before the requested range did; it is reported instead of
    // looping forever.
    if (got == 0) return fail(platform::end_of_file_error());
    done += size_t(got);
  }
  return {};
}

// The body of the first child of `type`, or none.
Result<std::optional<std::span<const uint8_t>>> child(std::span<const uint8_t> body, std::string_view type) {
  return find_mp4_box(body, type);
}

}  // namespace

Result<std::vector<Mp4Box>> list_mp4_boxes(std::span<const uint8_t> bytes) {
  std::vector<Mp4Box> boxes;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t remaining = bytes.size() - offset;
    // A tail shorter than a box header, or a range holding more than kMaxBoxes boxes, fails the
    // whole listing; a range with no bytes gives an empty list.
    if (remaining < 8 || boxes.size() >= kMaxBoxes) return fail(std::string(kInvalid));
    const uint8_t* head = bytes.data() + offset;
    uint64_t size = be32(head);
    size_t header = 8;
    // A size of 0 means the box runs to the end of the range; a size of 1 means a 64-bit size
    // follows the type, making the header 16 bytes.
    if (size == 0) {
      size = remaining;
    } else if (size == 1) {
      if (remaining < 16) return fail(std::string(kInvalid));
      size = be64(head + 8);
      header = 16;
    }
    // The size counts its own header, so it can be neither smaller than the header nor past the
    // range, which also keeps the size_t casts below lossless. Example: with 20 bytes remaining, a
    // size of 24 fails, and a size of 12 with an 8-byte header gives a 4-byte body.
    if (size > remaining || size < header) return fail(std::string(kInvalid));
    Mp4Box box;
    std::memcpy(box.type.data(), head + 4, 4);
    box.body = bytes.subspan(offset + header, size_t(size) - header);
    boxes.push_back(box);
    offset += size_t(size);
  }
  return boxes;
}

Result<std::optional<std::span<const uint8_t>>> find_mp4_box(std::span<const uint8_t> bytes, std::string_view type) {
  // The whole range is listed first, so a malformed box after the wanted one still fails the
  // search.
  Result<std::vector<Mp4Box>> boxes = list_mp4_boxes(bytes);
  if (!boxes) return fail(boxes.error());
  for (const Mp4Box& box : *boxes) {
    if (box.type_name() == type) return std::optional<std::span<const uint8_t>>(box.body);
  }
  return std::optional<std::span<const uint8_t>>();
}

Result<uint64_t> find_aac_edit_priming(std::span<const uint8_t> moov_body, uint32_t output_rate) {
  // 1. The first sound track: the first "trak" whose "mdia" has a "soun" handler.
  Result<std::vector<Mp4Box>> tracks = list_mp4_boxes(moov_body);
  if (!tracks) return fail(tracks.error());
  std::optional<std::span<const uint8_t>> trak, mdia;
  for (const Mp4Box& box : *tracks) {
    if (box.type_name() != "trak") continue;
    auto media = child(box.body, "mdia");
    if (!media) return fail(media.error());
    if (!*media) continue;
    auto handler = child(**media, "hdlr");
    if (!handler) return fail(handler.error());
    // The hdlr body holds version, flags and a predefined word before the handler type at offset
    // 8; tracks without a sound handler are skipped and the loop stops at the first one that has
    // it.
    if (!*handler || (*handler)->size() < 12 || std::memcmp((*handler)->data() + 8, "soun", 4) != 0) continue;
    trak = box.body;
    mdia = *media;
    break;
  }
  // A file with no sound track has no priming; this is not an error.
  if (!trak) return 0;
  // 2. The sample entry must be "mp4a" and the track must have an edit list.
  auto minf = child(*mdia, "minf");
  if (!minf) return fail(minf.error());
  if (!*minf) return 0;
  auto stbl = child(**minf, "stbl");
  if (!stbl) return fail(stbl.error());
  if (!*stbl) return 0;
  auto stsd = child(**stbl, "stsd");
  if (!stsd) return fail(stsd.error());
  // The stsd body holds version, flags and the entry count, then the first entry's size, so that
  // entry's format sits at offset 12.
  if (!*stsd || (*stsd)->size() < 16 || std::memcmp((*stsd)->data() + 12, "mp4a", 4) != 0) return 0;
  auto edts = child(*trak, "edts");
  if (!edts) return fail(edts.error());
  if (!*edts) return 0;
  auto elst_found = child(**edts, "elst");
  if (!elst_found) return fail(elst_found.error());
  if (!*elst_found) return 0;
  const std::span<const uint8_t> elst = **elst_found;
  // 3. Exactly one entry, of version 0 or 1.
  if (elst.size() < 8) return fail(std::string(kInvalid));
  // The entry count sits at offset 4; any count but one, zero included, means no usable edit and
  // gives 0.
  if (be32(elst.data() + 4) != 1) return 0;
  const uint8_t version = elst[0];
  // An unknown elst version gives 0, whereas an unknown mdhd version below is an error.
  if (version > 1) return 0;
  if (elst.size() < (version == 0 ? 16u : 24u)) return fail(std::string(kInvalid));
  // 4. Its media time.
  const int64_t media_time = version == 0 ? int64_t(int32_t(be32(elst.data() + 12))) : int64_t(be64(elst.data() + 16));
  if (media_time <= 0) return 0;
  // 5. Normal speed.
  const size_t rate_at = version == 0 ? 16 : 24;
  // The rate word follows the segment duration and media time, whose widths depend on the version.
  if (elst.size() < rate_at + 4) return fail(std::string(kInvalid));
  if (be32(elst.data() + rate_at) != 0x00010000) return 0;
  // 6. The track's timescale.
  auto mdhd_found = child(*mdia, "mdhd");
  if (!mdhd_found) return fail(mdhd_found.error());
  if (!*mdhd_found || (*mdhd_found)->empty()) return fail(std::string(kInvalid));
  const std::span<const uint8_t> mdhd = **mdhd_found;
  if (mdhd[0] > 1 || mdhd.size() < (mdhd[0] == 0 ? 16u : 24u)) return fail(std::string(kInvalid));
  // The timescale follows the creation and modification times, 4 bytes each in version 0 and 8
  // bytes each in version 1.
  const uint32_t timescale = be32(mdhd.data() + (mdhd[0] == 0 ? 12 : 20));
  if (timescale == 0) return fail(std::string(kInvalid));
  // 7. Media time in output frames, rounded half up.
  uint64_t product = 0, sum = 0;
  // Rounds half up by adding half the timescale before dividing, with both steps checked for
  // overflow. Example: media time 2112, timescale 44100, output_rate 48000: 2112 × 48000 =
  // 101376000, plus 22050 is 101398050, divided by 44100 is 2299.
  if (__builtin_mul_overflow(uint64_t(media_time), uint64_t(output_rate), &product) ||
      __builtin_add_overflow(product, uint64_t(timescale / 2), &sum)) {
    return fail(std::string(kInvalid));
  }
  return sum / timescale;
}

Result<uint64_t> read_aac_priming(const std::filesystem::path& path, uint32_t output_rate) {
  // 1. Open for reading (other readers and writers are not kept out).
  Result<FileDescriptor> file = open_for_reading(path, true);
  if (!file) return fail(file.error());
  return read_aac_priming_at(file->get(), output_rate);
}

Result<uint64_t> read_aac_priming_at(int fd, uint32_t output_rate) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  const uint64_t length = uint64_t(st.st_size);
  // 2. Too short to hold a box header.
  if (length < 8) return 0;
  // 3. The top-level boxes, headers only, up to "moov".
  uint64_t offset = 0;
  size_t passed = 0;
  for (;;) {
    // passed counts the top-level boxes skipped so far before "moov".
    if (passed >= kMaxBoxes) return fail(std::string(kInvalid));
    const uint64_t remaining = length - offset;
    // Reaching the exact end of the file without a "moov" gives 0.
    if (remaining == 0) return 0;
    if (remaining < 8) return fail(std::string(kInvalid));
    uint8_t head[16];
    // Only the 8-byte header is read at first; the 16-byte buffer leaves room for a 64-bit size
    // read next.
    if (Result<void> got = read_exact(fd, offset, std::span(head, 8)); !got) return fail(got.error());
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    // Not an MP4 file when the first box is none of the top-level kinds.
    if (passed == 0 && !is_mp4_top_level(type)) return 0;
    uint64_t size = be32(head);
    uint64_t header = 8;
    if (size == 0) {
      size = remaining;
    } else if (size == 1) {
      if (Result<void> got = read_exact(fd, offset + 8, std::span(head + 8, 8)); !got) return fail(got.error());
      size = be64(head + 8);
      header = 16;
    }
    // Because size never exceeds remaining, offset + size stays within the file length and cannot
    // overflow.
    if (size > remaining || size < header) return fail(std::string(kInvalid));
    if (type == "moov") {
      const uint64_t body_size = size - header;
      if (body_size > kMaxMoovBody) return fail(std::string(kInvalid));
      // Only "moov" is read whole; every other box, "mdat" included, is stepped over without
      // reading its body.
      std::vector<uint8_t> body(body_size);
      if (Result<void> got = read_exact(fd, offset + header, body); !got) return fail(got.error());
      // The first "moov" decides the result; later ones are never looked at.
      return find_aac_edit_priming(body, output_rate);
    }
    ++passed;
    offset += size;
  }
}

}  // namespace tamberlin
