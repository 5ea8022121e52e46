/*
 * Reads raw F32 tensors from a recorded fixture folder, checking each file against its entry in
 * the receipt's "artifacts" array before using it. read_mac_artifact finds the entry by file name
 * and requires its "bytes" to equal four bytes per value. It then checks the open file's type and
 * length, compares the file's SHA-256 hex digest with the entry's "sha256", and only then reads
 * the bytes and rejects any non-finite value. read_mac_step_noises runs that reader over seven
 * step files in order.
 */
#include "engine/render/mac_fixture.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "core/json/record_reader.h"
#include "engine/catalogue/bundle_files.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

// The file's bytes are copied straight into floats, so this only holds on a little-endian host.
static_assert(std::endian::native == std::endian::little, "raw tensors are read in place");

// Linear search that returns the first entry whose "filename" is a string equal to name; entries
// with no filename, or a non-string one, are skipped, and nullptr means no match.
const json::Value* artifact_entry(const json::Value& artifacts, std::string_view name) {
  for (const json::Value& entry : artifacts.items()) {
    const json::Value* filename = entry.find("filename");
    if (filename && filename->is_string() && filename->text() == name) return &entry;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<float>> read_mac_artifact(const std::filesystem::path& fixture, const json::Value& receipt,
                                             std::string_view name, uint64_t count) {
  const json::Value* artifacts = receipt.find("artifacts");
  if (!artifacts || !artifacts->is_array()) return fail("Mac artifacts");
  const json::Value* entry = artifact_entry(*artifacts, name);
  if (!entry) return fail("Missing Mac control artifact");
  const std::filesystem::path path = fixture / name;
  const std::string byte_count_error = "Mac tensor byte count: " + std::string(name);

  const json::Value* bytes = entry->find("bytes");
  std::optional<uint64_t> recorded = bytes ? json::unsigned_integer(*bytes, json::Origin::Parsed) : std::nullopt;
  // The count bound keeps 4 * count from wrapping: for example, count 1024 needs a recorded
  // "bytes" of exactly 4096.
  if (!recorded || count > UINT64_MAX / 4 || *recorded != 4 * count) return fail(byte_count_error);
  // Looked at on the open descriptor: anything but a regular file of that length (a FIFO
  // included) fails here, before a byte is read.
  auto opened = platform::FileHandle::open_read(path);
  if (!opened) return fail(opened.error());
  auto length = opened->regular_size();
  if (!length) return fail(length.error());
  opened->close();
  // An empty size from the handle fails here, as does any length other than the recorded byte
  // count.
  if (!*length || **length != *recorded) return fail(byte_count_error);

  // The digest and the content come from separate reads of the path, so the content's size is
  // checked once more after the final read.
  auto digest = sha256_file_hex(path);
  if (!digest) return fail(digest.error());
  const json::Value* expected = entry->find("sha256");
  if (!expected || !expected->is_string()) return fail("Mac artifact SHA");
  if (expected->text() != *digest) return fail("Mac tensor SHA mismatch: " + std::string(name));

  auto content = platform::read_whole_file(path);
  if (!content) return fail(content.error());
  if (content->size() != *recorded) return fail(byte_count_error);
  std::vector<float> values(count);
  // Exactly 4 * count bytes fill the count floats, since the size checks above guarantee that
  // length.
  std::memcpy(values.data(), content->data(), content->size());
  for (float v : values)
    if (!std::isfinite(v)) return fail("Nonfinite Mac tensor " + std::string(name));
  return values;
}

Result<std::vector<std::vector<float>>> read_mac_step_noises(const std::filesystem::path& fixture,
                                                             const json::Value& receipt, uint64_t count) {
  std::vector<std::vector<float>> noises;
  // The step count is fixed at seven, so the result always holds seven tensors or is a failure.
  for (int step = 0; step < 7; ++step) {
    auto noise = read_mac_artifact(fixture, receipt, "step-noise-" + std::to_string(step) + ".f32", count);
    if (!noise) return fail(noise.error());
    noises.push_back(std::move(*noise));
  }
  return noises;
}

}  // namespace tamberlin
