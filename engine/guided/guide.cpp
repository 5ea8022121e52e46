/*
 * Writes and reads latent guides in a safetensors layout: an 8-byte little-endian header length, a
 * JSON header padded with spaces to a multiple of 8, then a data section holding schema (I32,
 * always 1), variant (I32), sample_count (I64) and the F16 latents. The writer checks the shape
 * and the output path, writes everything into a staging file named by process id while hashing it,
 * syncs and closes that file, and renames it into place without replacing anything. The reader
 * parses the header with repeated keys kept and refuses any key that is missing or repeated. It
 * then checks every tensor's dtype, shape and offsets, and requires the four byte ranges to tile
 * the data section exactly before decoding any value.
 */
#include "engine/guided/guide.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/json/record_reader.h"
#include "engine/preparation/half_float.h"
#include "platform/noreplace_rename.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Builds one header entry, {"dtype", "shape", "data_offsets": [begin, end]}, with offsets relative
// to the start of the data section.
json::Value tensor_entry(std::string_view dtype, std::span<const uint64_t> shape, uint64_t begin, uint64_t end) {
  json::Value entry = json::Value::object();
  entry.push_member("dtype", json::Value::string(std::string(dtype)));
  json::Value dims = json::Value::array();
  for (uint64_t d : shape) dims.push(json::Value::unsigned_integer(d));
  entry.push_member("shape", std::move(dims));
  json::Value offsets = json::Value::array();
  offsets.push(json::Value::unsigned_integer(begin));
  offsets.push(json::Value::unsigned_integer(end));
  entry.push_member("data_offsets", std::move(offsets));
  return entry;
}

// The compact header object, padded with spaces to a multiple of 8 bytes.
std::string guide_header(const LatentGuide& guide) {
  json::Value metadata = json::Value::object();
  metadata.push_member("tamberlin.encoder_id", json::Value::string(guide.encoder_identity));
  metadata.push_member("format", json::Value::string(std::string(kGuideFormat)));
  json::Value header = json::Value::object();
  header.push_member("__metadata__", std::move(metadata));
  const std::array<uint64_t, 1> scalar{1};
  const std::array<uint64_t, 3> latent_shape{1, kGuideChannels, guide.latent_count};
  header.push_member("schema", tensor_entry("I32", scalar, 0, 4));
  header.push_member("variant", tensor_entry("I32", scalar, 4, 8));
  header.push_member("sample_count", tensor_entry("I64", scalar, 8, 16));
  // The latents follow the 16 scalar bytes at two bytes per value: with L = 3, 768 values end at
  // 16 + 1536 = 1552.
  header.push_member("latents", tensor_entry("F16", latent_shape, 16, 16 + 2 * uint64_t(guide.latents.size())));
  std::string text = json::to_compact(header);
  // The outer % 8 keeps an already aligned header unpadded: a 130-byte header gets 6 spaces and
  // becomes 136, while a 136-byte one gets none rather than 8.
  text.append((8 - text.size() % 8) % 8, ' ');
  return text;
}

// Little-endian, low byte first; only the low `bytes` bytes of `value` are kept.
void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t(p[i]) << (8 * i);
  return value;
}

// True when `path` names something, links followed (its metadata can be read).
bool metadata_readable(const fs::path& path) {
  // stat follows symbolic links, so a link counts by what it points to.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_existing_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Step 3 of the writer: where the guide goes.
Result<void> check_output_path(const fs::path& output) {
  const fs::path parent = output.parent_path();
  // A bare file name has an empty parent, so the output must name its folder explicitly.
  if (output.empty() || parent.empty()) return fail("Guide output parent");
  const fs::path name = output.filename();
  // A path ending in ".", "..", or a separator (empty file name) does not name a new file and is
  // refused.
  const bool names_a_file = !name.empty() && name != "." && name != "..";
  if (!names_a_file || !is_existing_folder(parent) || metadata_readable(output))
    return fail("Guide output must be a new file in an existing directory");
  return {};
}

// Steps 5 and 6 of the writer: everything into the open staging file, hashed as written.
Result<std::string> write_guide_bytes(platform::FileHandle& file, const LatentGuide& guide, const std::string& header,
                                      const CancelFlag& cancel) {
  // The hash is fed the exact bytes given to the file, so the returned digest is the digest of the
  // finished file.
  Sha256 hash;
  std::vector<uint8_t> head;
  head.reserve(8 + header.size() + 16);
  // The header length and header are followed by the scalars in the order of their offsets 0–4,
  // 4–8 and 8–16, matching guide_header.
  put_le(head, header.size(), 8);
  head.insert(head.end(), header.begin(), header.end());
  put_le(head, 1, 4);
  put_le(head, guide.variant, 4);
  put_le(head, guide.sample_count, 8);
  if (auto ok = write_hashed(file, hash, head); !ok) return fail(ok.error());

  const std::vector<uint16_t>& latents = guide.latents;
  std::vector<uint8_t> piece;
  // Latents go out in pieces of at most kGuideWritePiece values, so the byte buffer stays at 1
  // MiB, and a cancel is noticed between pieces.
  for (size_t at = 0; at < latents.size(); at += kGuideWritePiece) {
    if (auto go = check_preparation_cancelled(cancel); !go) return fail(go.error());
    const size_t n = std::min(kGuideWritePiece, latents.size() - at);
    piece.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      // Each F16 pattern is stored low byte first, the order read_latent_guide decodes.
      piece[2 * i] = static_cast<uint8_t>(latents[at + i]);
      piece[2 * i + 1] = static_cast<uint8_t>(latents[at + i] >> 8);
    }
    if (auto ok = write_hashed(file, hash, piece); !ok) return fail(ok.error());
  }
  // The data is synced and the file closed before the digest is returned, so a failed flush or
  // close fails the write.
  if (auto ok = file.sync(); !ok) return fail(ok.error());
  if (auto ok = file.close(); !ok) return fail(ok.error());
  return hash.finish_hex();
}

// The value of a member that occurs exactly once: a repeated key is refused like a
// missing one, so no reader of the file can pick another of its values.
const json::Value* unique_member(const json::Value* object, std::string_view key) {
  // A null or non-object input gives null, which lets lookups be chained: a missing outer member
  // makes the inner lookup fail too.
  if (object == nullptr || !object->is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& member : object->members()) {
    if (member.key != key) continue;
    // A second match means the key is repeated, and that is refused like a missing key.
    if (found != nullptr) return nullptr;
    found = &member.value;
  }
  return found;
}

// An unsigned integer written as plain decimal digits ("54.0" and "5e1" are not).
std::optional<uint64_t> unsigned_of(const json::Value& v) { return json::unsigned_integer(v, json::Origin::Parsed); }

bool shape_equals(const json::Value* shape, std::span<const uint64_t> expected) {
  // Every dimension must be a plain unsigned integer equal to its expected value, and the counts
  // must agree.
  if (shape == nullptr || !shape->is_array() || shape->items().size() != expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::optional<uint64_t> dim = unsigned_of(shape->items()[i]);
    if (!dim || *dim != expected[i]) return false;
  }
  return true;
}

// The five members of a header, each exactly once and nothing else.
bool has_exactly_the_guide_keys(const json::Value& header) {
  static constexpr std::array<std::string_view, 5> kKeys{"__metadata__", "schema", "variant", "sample_count",
                                                         "latents"};
  // With exactly five members and each of the five keys present once, no other key can be present.
  if (header.members().size() != kKeys.size()) return false;
  return std::all_of(kKeys.begin(), kKeys.end(),
                     [&](std::string_view key) { return unique_member(&header, key) != nullptr; });
}

// The [begin, end) bytes of one tensor within the data section.
struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
};

}  // namespace

Result<void> write_hashed(platform::FileHandle& file, Sha256& hash, std::span<const uint8_t> bytes) {
  // The hash is updated only after the whole write succeeded, so it never covers bytes that are
  // not in the file.
  if (auto ok = file.write_all(bytes); !ok) return ok;
  hash.update(bytes);
  return {};
}

Result<void> rename_staged_guide(const fs::path& staging, const fs::path& output) {
  // The rename fails if anything already exists at `output`, even though check_output_path looked
  // earlier.
  if (auto moved = rename_no_replace(staging, output); !moved) return moved;
  // The move is done; flushing the folder entry is only best effort from here on.
  (void)flush_folder(output.parent_path());
  return {};
}

Result<std::string> write_latent_guide(const LatentGuide& guide, const fs::path& output, const CancelFlag& cancel) {
  // 1.
  if (auto go = check_preparation_cancelled(cancel); !go) return fail(go.error());
  // A guide whose latents do not fill its [1, 256, L] shape would make a file that no
  // reader accepts.
  if (guide.latent_count > std::numeric_limits<uint64_t>::max() / kGuideChannels ||
      guide.latents.size() != guide.latent_count * kGuideChannels)
    return fail("Guide latent shape");
  // 2.
  const std::string header = guide_header(guide);
  // 3.
  if (auto ok = check_output_path(output); !ok) return fail(ok.error());
  // 4.
  const fs::path staging = output.parent_path() / (std::to_string(::getpid()) + ".staging");
  // create_new refuses an existing staging file, so two runs sharing a process id cannot write
  // into the same file.
  Result<platform::FileHandle> file = platform::FileHandle::create_new(staging);
  if (!file) return fail(file.error());
  // 5 to 8; any failure removes the staging file.
  Result<std::string> digest = write_guide_bytes(*file, guide, header, cancel);
  // A cancel that arrives after the bytes are written still stops the guide before it is moved
  // into place.
  if (digest) {
    if (auto go = check_preparation_cancelled(cancel); !go) digest = fail(go.error());
  }
  if (digest) {
    if (auto moved = rename_staged_guide(staging, output); !moved) digest = fail(moved.error());
  }
  // On an early failure write_guide_bytes may have left the file open; it is closed before its
  // removal is attempted.
  if (file->is_open()) (void)file->close();
  (void)platform::remove_file(staging);
  // 9.
  return digest;
}

// A missing entry gives a null pointer, so its dtype lookup fails and the result is the
// dtype/shape message.
Result<std::pair<uint64_t, uint64_t>> check_guide_tensor_entry(const json::Value& header, uint64_t data_length,
                                                                std::string_view name, std::string_view dtype,
                                                                std::span<const uint64_t> shape) {
  const json::Value* entry = unique_member(&header, name);
  // 1.
  const json::Value* type = unique_member(entry, "dtype");
  const bool dtype_matches = type != nullptr && type->is_string() && type->text().size() == 3 && type->text() == dtype;
  if (!dtype_matches || !shape_equals(unique_member(entry, "shape"), shape))
    return fail("Guide tensor dtype/shape mismatch: " + std::string(name));
  // 2.
  const json::Value* offsets = unique_member(entry, "data_offsets");
  if (offsets == nullptr || !offsets->is_array()) return fail("Guide tensor offsets");
  // 3.
  if (offsets->items().size() != 2) return fail("Guide offset count");
  // 4.
  const std::optional<uint64_t> begin = unsigned_of(offsets->items()[0]);
  const std::optional<uint64_t> end = unsigned_of(offsets->items()[1]);
  if (!begin || !end) return fail("Guide offset");
  // 5.
  if (*begin > *end || *end > data_length) return fail("Guide offset bounds");
  // 6.
  return std::pair{*begin, *end};
}

Result<LatentGuide> read_latent_guide(std::span<const uint8_t> bytes) {
  // 1.
  if (bytes.size() < 8) return fail("Truncated latent guide");
  // 2.
  const uint64_t header_length = get_le(bytes.data(), 8);
  // The size was checked to be at least 8, so bytes.size() - 8 cannot wrap; a header claiming more
  // bytes than follow is refused before any parsing.
  if (header_length > kGuideMaxHeaderBytes || header_length > bytes.size() - 8)
    return fail("Invalid latent guide header size");
  // 3. Repeated keys are kept, so that the checks below can refuse them.
  const std::string_view header_text(reinterpret_cast<const char*>(bytes.data()) + 8, size_t(header_length));
  Result<json::Value> parsed = json::parse(header_text, json::Duplicates::Keep);
  if (!parsed) return fail(parsed.error());
  const json::Value& header = *parsed;
  // 4.
  if (!header.is_object()) return fail("Guide header object");
  // 5.
  if (!has_exactly_the_guide_keys(header)) return fail("Unexpected guide tensor keys");
  // 6.
  const json::Value* metadata = unique_member(&header, "__metadata__");
  const json::Value* format = unique_member(metadata, "format");
  if (format == nullptr || !format->is_string() || format->text() != kGuideFormat) return fail("Invalid guide format");
  // 7.
  const json::Value* encoder = unique_member(metadata, "tamberlin.encoder_id");
  if (encoder == nullptr || !encoder->is_string()) return fail("Missing guide encoder provenance");
  // 8.
  const json::Value* latent_shape = unique_member(unique_member(&header, "latents"), "shape");
  // L is taken from the third dimension here only to build the expected shape; the full [1, 256,
  // L] shape is checked with the other tensors below.
  if (latent_shape == nullptr || !latent_shape->is_array() || latent_shape->items().size() < 3 ||
      !unsigned_of(latent_shape->items()[2]))
    return fail("Guide latent length");
  const uint64_t latent_count = *unsigned_of(latent_shape->items()[2]);
  // 9.
  const uint64_t data_length = bytes.size() - 8 - header_length;
  const std::array<uint64_t, 1> scalar{1};
  const std::array<uint64_t, 3> latents_shape{1, kGuideChannels, latent_count};
  struct Expected {
    std::string_view name;
    std::string_view dtype;
    std::span<const uint64_t> shape;
    uint64_t bytes;
  };
  // The latents' byte count depends on L and is substituted at step 11; the 0 here is not
  // compared.
  const std::array<Expected, 4> tensors{{{"schema", "I32", scalar, 4},
                                         {"variant", "I32", scalar, 4},
                                         {"sample_count", "I64", scalar, 8},
                                         {"latents", "F16", latents_shape, 0}}};
  std::array<Range, 4> ranges{};
  for (size_t i = 0; i < tensors.size(); ++i) {
    auto range = check_guide_tensor_entry(header, data_length, tensors[i].name, tensors[i].dtype, tensors[i].shape);
    if (!range) return fail(range.error());
    ranges[i] = {range->first, range->second};
  }
  // 10.
  if (latent_count >= (uint64_t(1) << 55)) return fail("Guide size overflow");
  const uint64_t latent_bytes = latent_count * 512;
  // 11.
  for (size_t i = 0; i < tensors.size(); ++i) {
    const uint64_t expected = i == 3 ? latent_bytes : tensors[i].bytes;
    if (ranges[i].end - ranges[i].begin != expected) return fail("Guide tensor byte count");
  }
  // 12.
  std::array<Range, 4> sorted = ranges;
  // Sorting by begin, then by end, lets the tiling check walk the ranges in file order whatever
  // the header order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  uint64_t next = 0;
  // Each range must start exactly where the last ended, from 0: for L = 2 the ranges are [0, 4),
  // [4, 8), [8, 16) and [16, 1040), and any overlap or gap fails.
  for (const Range& r : sorted) {
    if (r.begin != next) return fail("Overlapping or incomplete guide data");
    next = r.end;
  }
  // 13.
  if (next != data_length) return fail("Trailing guide data");
  // Every range now lies inside the data section, which lies inside `bytes`.
  const uint8_t* data = bytes.data() + 8 + header_length;
  // 14.
  if (static_cast<int32_t>(get_le(data + ranges[0].begin, 4)) != 1) return fail("Guide schema");
  // 15.
  const uint32_t variant = static_cast<uint32_t>(get_le(data + ranges[1].begin, 4));
  // The variant is read unsigned, so only 0 and 1 pass.
  if (variant > 1) return fail("Guide variant");
  // 16.
  const int64_t sample_count = static_cast<int64_t>(get_le(data + ranges[2].begin, 8));
  // The 8 bytes are read as a signed value, so a top bit set reads as negative and is refused.
  if (sample_count < 0) return fail("number too small to fit in target type");
  // 17.
  if (auto ok = check_guide_sample_count(uint64_t(sample_count), latent_count); !ok) return fail(ok.error());
  // 18. The count rule bounds L, and the tiling ties its bytes to the file's own length.
  const uint8_t* latent_data = data + ranges[3].begin;
  LatentGuide guide;
  // check_guide_sample_count has capped L at 524,288, so this allocation is at most 134,217,728
  // values.
  guide.latents.resize(size_t(latent_count * kGuideChannels));
  for (size_t i = 0; i < guide.latents.size(); ++i) {
    // Values are decoded low byte first, and any infinity or NaN pattern is refused.
    const uint16_t half = static_cast<uint16_t>(latent_data[2 * i] | (latent_data[2 * i + 1] << 8));
    if (!f16_is_finite(half)) return fail("Non-finite stored guide");
    guide.latents[i] = half;
  }
  // 19.
  guide.encoder_identity = encoder->text();
  guide.sample_count = uint64_t(sample_count);
  guide.latent_count = latent_count;
  guide.variant = static_cast<uint8_t>(variant);
  return guide;
}

// Copies `count` latents from latent `first` of each channel, converting F16 to F32. It fails
// unless the range lies inside the guide, the variant matches, and the latents fill exactly 256 ×
// L values.
Result<std::vector<float>> guide_segment(const LatentGuide& guide, uint8_t variant, uint64_t first, uint64_t count) {
  const uint64_t length = guide.latent_count;
  // The first comparison keeps length × 256 from overflowing before the second compares it.
  const bool whole = length <= guide.latents.size() / kGuideChannels &&
                     guide.latents.size() == length * kGuideChannels;
  // With L = 10, first = 8 allows a count of at most 2; first = 10 never passes, since count must
  // be at least 1.
  if (count < 1 || variant != guide.variant || first > length || count > length - first || !whole)
    return fail("Guide model/segment mismatch");
  std::vector<float> values(size_t(kGuideChannels * count));
  for (uint64_t c = 0; c < kGuideChannels; ++c) {
    // Channel c of the stored guide starts at c × L: c = 1, L = 10, first = 8 reads from index 18.
    const uint16_t* from = guide.latents.data() + c * length + first;
    float* to = values.data() + c * count;
    for (uint64_t k = 0; k < count; ++k) to[k] = f16_to_f32(from[k]);
  }
  return values;
}

// Example: s = 10,000 frames needs L = 3, since 2 × 4096 = 8192 <= 10,000 <= 12,288; with L = 2,
// 10,000 exceeds 8192 and fails.
Result<void> check_guide_sample_count(uint64_t sample_count, uint64_t latent_count) {
  // L above this bound cannot meet any allowed sample count; it also keeps the products
  // below from overflowing.
  constexpr uint64_t kMostLatents = kGuideMaxSampleCount / kGuideFramesPerLatent + 1;
  const bool ok = sample_count >= 1 && sample_count <= kGuideMaxSampleCount && latent_count >= 1 &&
                  latent_count <= kMostLatents && (latent_count - 1) * kGuideFramesPerLatent <= sample_count &&
                  sample_count <= latent_count * kGuideFramesPerLatent;
  if (!ok) return fail("Guide sample/latent count mismatch");
  return {};
}

void push_as_f16(std::span<const float> values, std::vector<uint16_t>& out) {
  // Values are appended after whatever `out` already holds.
  out.reserve(out.size() + values.size());
  for (float v : values) out.push_back(f32_to_f16(v));
}

}  // namespace tamberlin
