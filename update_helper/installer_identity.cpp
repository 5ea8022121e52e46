/*
 * Checks that a staged installer image carries the expected identity in its Windows version
 * resource. PeImage walks the PE headers, section table and resource directory to find the version
 * block. read_node and query_version_value walk that block's nested nodes by a backslash path, and
 * read_version_string turns UTF-16 values into UTF-8. check_installer_identity reads the
 * translation and four string fields, compares them with the configuration and the update's
 * version, and checks the PE header last. Reads are bounds-checked and give an empty result or an
 * error instead of reading past the image.
 */
#include "update_helper/installer_identity.h"

#include "update_helper/utf8.h"

#include <cstdio>
#include <vector>

#include "update_helper/semver.h"

namespace tamberlin::updater {
namespace {

constexpr char kShortRead[] = "failed to fill whole buffer";

// Little-endian reads. The bound is tested as "size - off < n" only after "off > size", so a huge
// offset cannot wrap around.
std::optional<uint32_t> u16_at(std::span<const uint8_t> b, size_t off) {
  if (off > b.size() || b.size() - off < 2) return std::nullopt;
  return static_cast<uint32_t>(b[off] | (b[off + 1] << 8));
}
std::optional<uint32_t> u32_at(std::span<const uint8_t> b, size_t off) {
  if (off > b.size() || b.size() - off < 4) return std::nullopt;
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

struct Section {
  uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

class PeImage {
 public:
  explicit PeImage(std::span<const uint8_t> image) : image_(image) {}

  // Offsets follow the PE layout: the header offset at 60, then the section count and
  // optional-header size in the COFF header. The data-directory count lies 92 or 108 bytes into
  // the optional header for the PE32 and PE32+ magic values.
  bool load() {
    if (image_.size() < 64 || image_[0] != 'M' || image_[1] != 'Z') return false;
    auto pe = u32_at(image_, 60);
    if (!pe || !u32_at(image_, *pe) || *u32_at(image_, *pe) != 0x00004550u) return false;
    size_t coff = size_t{*pe} + 4;
    auto sections = u16_at(image_, coff + 2);
    auto optional_size = u16_at(image_, coff + 16);
    if (!sections || !optional_size) return false;
    size_t optional = coff + 20;
    auto magic = u16_at(image_, optional);
    if (!magic || (*magic != 0x10b && *magic != 0x20b)) return false;
    size_t count_at = optional + (*magic == 0x10b ? 92 : 108);
    auto count = u32_at(image_, count_at);
    if (!count || *count < 3) return false;
    // Directory entries follow the count at 8 bytes each. Index 2 is the resource directory, so at
    // least three entries are needed and its address must be nonzero.
    auto rva = u32_at(image_, count_at + 4 + 2 * 8);
    auto size = u32_at(image_, count_at + 4 + 2 * 8 + 4);
    if (!rva || !size || *rva == 0) return false;
    size_t table = optional + *optional_size;
    // Each section header is 40 bytes; only virtual size, virtual address, raw size and raw offset
    // are kept.
    for (uint32_t i = 0; i < *sections; ++i) {
      size_t s = table + size_t{i} * 40;
      auto vs = u32_at(image_, s + 8), va = u32_at(image_, s + 12), rs = u32_at(image_, s + 16), ro = u32_at(image_, s + 20);
      if (!vs || !va || !rs || !ro) return false;
      sections_.push_back({*va, *vs, *rs, *ro});
    }
    // The resource directory's address becomes a file offset once, and every later resource offset
    // is relative to it.
    auto base = file_offset(*rva);
    if (!base) return false;
    resources_ = *base;
    return true;
  }

  // The data of resource type/name, first language.
  std::optional<std::span<const uint8_t>> resource(uint32_t type, uint32_t name) const {
    // Walks three levels: type and name by numeric id, then whichever language entry comes first.
    // The last entry must be a data entry (high bit clear) whose data lies wholly inside the
    // image.
    auto type_dir = find_entry(0, type);
    if (!type_dir) return std::nullopt;
    auto name_dir = find_entry(*type_dir, name);
    if (!name_dir) return std::nullopt;
    auto data_entry = first_entry(*name_dir);
    if (!data_entry || (*data_entry & 0x80000000u)) return std::nullopt;
    size_t entry = resources_ + *data_entry;
    auto data_rva = u32_at(image_, entry), data_size = u32_at(image_, entry + 4);
    if (!data_rva || !data_size) return std::nullopt;
    auto offset = file_offset(*data_rva);
    if (!offset || *offset > image_.size() || image_.size() - *offset < *data_size) return std::nullopt;
    return image_.subspan(*offset, *data_size);
  }

 private:
  // Maps a relative virtual address through the section that covers it. Addresses in the part of a
  // section beyond its raw data have no file bytes and give no offset.
  std::optional<size_t> file_offset(uint32_t rva) const {
    for (const auto& s : sections_) {
      uint64_t extent = std::max(s.virtual_size, s.raw_size);
      if (rva >= s.virtual_address && rva < uint64_t{s.virtual_address} + extent) {
        uint64_t delta = rva - s.virtual_address;
        if (delta >= s.raw_size) return std::nullopt;
        uint64_t off = uint64_t{s.raw_offset} + delta;
        if (off >= image_.size()) return std::nullopt;
        return static_cast<size_t>(off);
      }
    }
    return std::nullopt;
  }

  // Offset (relative to the resource section) of the subdirectory with this id.
  std::optional<uint32_t> find_entry(uint32_t dir, uint32_t id) const {
    // Named entries (high bit set on the key) are passed over, and a match counts only if it
    // points at a subdirectory. The high bit is then cleared: key 16 with target 0x80000018 gives
    // 0x18.
    size_t at = resources_ + dir;
    auto named = u16_at(image_, at + 12), ids = u16_at(image_, at + 14);
    if (!named || !ids) return std::nullopt;
    for (uint32_t i = 0; i < *named + *ids; ++i) {
      auto key = u32_at(image_, at + 16 + size_t{i} * 8), target = u32_at(image_, at + 20 + size_t{i} * 8);
      if (!key || !target) return std::nullopt;
      if (!(*key & 0x80000000u) && *key == id && (*target & 0x80000000u)) return *target & 0x7FFFFFFFu;
    }
    return std::nullopt;
  }

  // The entry list starts at 16 with the key first, so offset 20 is the first entry's target. It
  // may be a data entry or a subdirectory, which resource() tells apart.
  std::optional<uint32_t> first_entry(uint32_t dir) const {
    size_t at = resources_ + dir;
    auto named = u16_at(image_, at + 12), ids = u16_at(image_, at + 14);
    if (!named || !ids || *named + *ids == 0) return std::nullopt;
    return u32_at(image_, at + 20);
  }

  std::span<const uint8_t> image_;
  std::vector<Section> sections_;
  size_t resources_ = 0;
};

// One node of a version-information block.
struct VersionNode {
  // end is one past the node's last byte, and children is where the first child would start.
  size_t start = 0, end = 0;
  uint32_t value_length = 0, type = 0;
  std::u16string key;
  size_t value_start = 0, value_bytes = 0, children = 0;
};

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// A node holds its total length, value length and type as 16-bit values, then a NUL-terminated
// UTF-16 key, padding to 4 bytes, the value, more padding, and its children. A node at 0 with key
// "VarFileInfo" ends its key at 30, so its value starts at 32.
std::optional<VersionNode> read_node(std::span<const uint8_t> block, size_t start, size_t limit) {
  auto length = u16_at(block, start), value_length = u16_at(block, start + 2), type = u16_at(block, start + 4);
  // A length under 6 cannot hold the header, and no node may run past its parent's limit.
  if (!length || !value_length || !type || *length < 6 || start + *length > limit) return std::nullopt;
  VersionNode node;
  node.start = start;
  node.end = start + *length;
  node.value_length = *value_length;
  node.type = *type;
  size_t at = start + 6;
  while (true) {
    auto unit = u16_at(block, at);
    if (!unit || at + 2 > node.end) return std::nullopt;
    at += 2;
    if (*unit == 0) break;
    node.key += static_cast<char16_t>(*unit);
  }
  node.value_start = std::min(align4(at), node.end);
  // Type 1 marks text whose length counts 16-bit units, so it is doubled; other values count
  // bytes. Value and children are clamped to the node's end.
  size_t bytes = node.type == 1 ? size_t{node.value_length} * 2 : node.value_length;
  node.value_bytes = std::min(bytes, node.end - node.value_start);
  node.children = std::min(align4(node.value_start + node.value_bytes), node.end);
  return node;
}

bool same_key(const std::u16string& key, std::string_view name) {
  if (key.size() != name.size()) return false;
  // Only ASCII letters are folded, so non-ASCII keys must match exactly.
  auto fold = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (size_t i = 0; i < key.size(); ++i)
    if (fold(key[i]) != fold(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes UTF-8 (already valid) into code points.
std::u32string code_points(std::string_view s) {
  // Expects valid UTF-8; a truncated last sequence is built from the bytes present.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// Trims Unicode white space from both ends and re-encodes the rest, so a version with a trailing
// no-break space still parses.
std::string trim_unicode_space(std::string_view s) {
  std::u32string cps = code_points(s);
  size_t a = 0, b = cps.size();
  while (a < b && is_unicode_space(cps[a])) ++a;
  while (b > a && is_unicode_space(cps[b - 1])) --b;
  std::string out;
  for (size_t i = a; i < b; ++i) append_utf8(out, cps[i]);
  return out;
}

// Runs after the identity checks and has its own messages: image too short, no "MZ", bad
// signature, or a machine field other than the x86 value the message names.
Result<> check_pe_header(std::span<const uint8_t> image) {
  if (image.size() < 64) return fail(kShortRead);
  if (image[0] != 'M' || image[1] != 'Z') return fail("Installer is not PE");
  uint32_t pe = *u32_at(image, 60);
  // The image has at least 64 bytes here, so the header offset at 60 is readable. The signature
  // and machine field need 6 bytes from that offset.
  if (pe > image.size() || image.size() - pe < 6) return fail(kShortRead);
  if (image[pe] != 0x50 || image[pe + 1] != 0x45 || image[pe + 2] != 0 || image[pe + 3] != 0)
    return fail("Invalid PE header");
  if (*u16_at(image, pe + 4) != 0x014C) return fail("Expected NSIS x86 installer stub");
  return {};
}

}  // namespace

// The version resource is type 16, name 1. An empty or oversized block, or one whose root node
// does not parse, counts as absent.
std::optional<std::span<const uint8_t>> find_version_block(std::span<const uint8_t> image) {
  PeImage pe(image);
  if (!pe.load()) return std::nullopt;
  auto data = pe.resource(16, 1);
  if (!data || data->empty() || data->size() > MAX_VERSION_RESOURCE_BYTES) return std::nullopt;
  if (!read_node(*data, 0, data->size())) return std::nullopt;
  return data;
}

// Path parts are split at backslashes, and extra backslashes are ignored. Each part picks the
// first child whose key is equal ignoring case; an empty path returns the root's own value.
std::optional<VersionValue> query_version_value(std::span<const uint8_t> block, std::string_view path) {
  auto node = read_node(block, 0, block.size());
  if (!node) return std::nullopt;
  while (!path.empty()) {
    while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
    if (path.empty()) break;
    size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view{} : path.substr(sep);
    std::optional<VersionNode> found;
    for (size_t at = node->children; at + 6 <= node->end;) {
      auto child = read_node(block, at, node->end);
      if (!child) break;
      if (same_key(child->key, name)) {
        found = child;
        break;
      }
      // Siblings start on 4-byte boundaries, so the next child begins at the aligned end of this
      // one.
      at = align4(child->end);
    }
    if (!found) return std::nullopt;
    node = found;
  }
  VersionValue value;
  value.bytes = block.subspan(node->value_start, node->value_bytes);
  value.length = node->value_length;
  return value;
}

// The value length counts UTF-16 units, capped by the bytes present; a zero or over-long length
// counts as a missing field. Surrogate pairs are combined, so 0xD83D then 0xDE00 give 0x1F600,
// while an unpaired surrogate is an error. Trailing NULs are dropped.
Result<std::string> read_version_string(std::span<const uint8_t> block, std::string_view prefix,
                                        std::string_view field) {
  auto value = query_version_value(block, std::string(prefix) + std::string(field));
  if (!value || value->length == 0 || value->length > MAX_IDENTITY_TEXT_UNITS)
    return fail("Installer identity field missing");
  size_t units = std::min(value->length, value->bytes.size() / 2);
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    char32_t u = *u16_at(value->bytes, i * 2);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t low = *u16_at(value->bytes, (i + 1) * 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) return fail("invalid utf-16: lone surrogate found");
    append_utf8(out, u);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Translation holds pairs of 16-bit values, and the first pair names the string table in
// lower-case hex: 0x0409 and 0x04b0 give "\StringFileInfo\040904b0\".
Result<> check_installer_identity(const Config& config, const Update& update, std::span<const uint8_t> image) {
  auto block = find_version_block(image);
  if (!block) return fail("Installer version resource missing");
  auto translation = query_version_value(*block, "\\VarFileInfo\\Translation");
  if (!translation || translation->bytes.size() < 4) return fail("Installer resource translation missing");
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", *u16_at(translation->bytes, 0),
                *u16_at(translation->bytes, 2));

  InstallerIdentity identity;
  std::string* targets[] = {&identity.product_name, &identity.original_filename, &identity.product_version,
                            &identity.file_description};
  const char* fields[] = {"ProductName", "OriginalFilename", "ProductVersion", "FileDescription"};
  for (size_t i = 0; i < 4; ++i) {
    auto text = read_version_string(*block, prefix, fields[i]);
    if (!text) return std::unexpected(text.error());
    *targets[i] = std::move(*text);
  }

  // The three texts must match the configuration byte for byte. The product version is compared as
  // a parsed version after trimming, so surrounding white space does not matter.
  if (identity.file_description != config.installer_file_description) return fail("Installer architecture mismatch");
  if (identity.product_name != config.installer_product_name) return fail("Installer product mismatch");
  if (identity.original_filename != config.installer_original_filename) return fail("Installer target/type mismatch");
  auto version = parse_semver(trim_unicode_space(identity.product_version));
  if (!version) return std::unexpected(version.error());
  if (!(*version == update.version)) return fail("Installer version mismatch");
  return check_pe_header(image);
}

}  // namespace tamberlin::updater
