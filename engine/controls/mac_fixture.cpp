/*
 * Reads one recorded tensor from the fixture folder and accepts it only when its receipt entry,
 * the file's size, its SHA-256 and every decoded value all agree. The entry is found by filename
 * in the receipt's "artifacts" array, and the expected byte count comes from that entry's "bytes".
 * Each check fails with its own fixed text.
 */
#include "engine/controls/mac_fixture.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "engine/catalogue/bundle_files.h"
#include "engine/render/tensor_file.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

// Accepts only a JSON number whose whole text parses as an unsigned integer. "128" gives 128,
// while "128.0", "1e3" or "-1" stop early or fail, and give nothing.
std::optional<uint64_t> unsigned_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->text();
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

Result<std::vector<float>> read_mac_artifact(const std::filesystem::path& fixture, const json::Value& receipt,
                                             std::string_view name, uint64_t count) {
  const json::Value* artifacts = receipt.find("artifacts");
  if (artifacts == nullptr || !artifacts->is_array()) return fail("Mac artifacts");
  const json::Value* entry = nullptr;
  for (const json::Value& item : artifacts->items()) {
    const json::Value* filename = item.find("filename");
    if (filename && filename->is_string() && filename->text() == name) {
      entry = &item;
      break;
    }
  }
  if (entry == nullptr) return fail("Missing Mac control artifact");
  const std::filesystem::path path = fixture / std::string(name);
  const std::string byte_count_error = "Mac tensor byte count: " + std::string(name);
  auto bytes = unsigned_number(entry->find("bytes"));
  // The division guard keeps count × 4 from wrapping. A count of 32 requires "bytes" to be exactly
  // 128.
  if (!bytes || count > UINT64_MAX / 4 || *bytes != count * 4) return fail(byte_count_error);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (size != *bytes) return fail(byte_count_error);
  auto digest = sha256_file_hex(path);
  if (!digest) return fail(digest.error());
  const json::Value* sha = entry->find("sha256");
  if (sha == nullptr || !sha->is_string()) return fail("Mac artifact SHA");
  if (sha->text() != *digest) return fail("Mac tensor SHA mismatch: " + std::string(name));
  auto content = platform::read_whole_file(path);
  if (!content) return fail(content.error());
  // The size is checked again on the bytes actually read, since the file may change after it was
  // hashed.
  if (content->size() != *bytes) return fail(byte_count_error);
  std::vector<float> values = decode_f32_le(*content);
  for (float v : values)
    if (!std::isfinite(v)) return fail("Nonfinite Mac tensor " + std::string(name));
  return values;
}

}  // namespace tamberlin
