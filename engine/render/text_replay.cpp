/*
 * Checks a replay folder's "meta.json" against a text-to-music request, then loads the folder's
 * tensors one at a time. check_text_replay must run first: it parses and verifies the metadata and
 * returns the folder, the parsed metadata and the element count 256 × L that load_replay_tensor
 * relies on. A tensor is accepted only if its name is one of the known replay files, its recorded
 * and actual byte sizes agree, its SHA-256 matches and every value is finite.
 */
#include "engine/render/text_replay.h"

#include "engine/catalogue/digest.h"
#include "platform/file_io.h"


#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace tamberlin {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMetaLimit = 1048576;
constexpr std::array<float, 9> kProductSchedule = {1.0f,       0.9943756f, 0.9844802f, 0.9579123f, 0.8909032f,
                                                   0.7455466f, 0.5124974f, 0.2738850f, 0.0f};

// Parses the number's own text and requires every character to be consumed, so "20.0", "-1" or
// "2e1" give none rather than a value.
std::optional<uint64_t> as_unsigned(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  uint64_t out = 0;
  const std::string& t = v->text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

// The same whole-text rule applies to doubles; strtod accepts fractions and exponents.
std::optional<double> as_double(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v->text().c_str(), &end);
  if (end != v->text().c_str() + v->text().size()) return std::nullopt;
  return d;
}

// A replay file opened without blocking and looked at on the open descriptor; `size` is
// none for anything but a regular file (a FIFO, socket or device), which is never read.
struct ReplayFile {
  platform::FileHandle file;
  std::optional<uint64_t> size;
};

Result<ReplayFile> open_replay_file(const fs::path& path) {
  auto file = platform::FileHandle::open_read(path);
  if (!file) return fail(std::move(file.error()).context("Cannot read " + path.string()));
  auto size = file->regular_size();
  if (!size) return fail(std::move(size.error()).context("Cannot read " + path.string()));
  return ReplayFile{std::move(*file), *size};
}

// Dereferences `size`, so it is called only after the caller has checked that `size` holds a
// value.
Result<std::string> read_replay_file(const ReplayFile& opened, const fs::path& path) {
  auto bytes = opened.file.read_whole(*opened.size);
  if (!bytes) return fail(std::move(bytes.error()).context("Cannot read " + path.string()));
  return bytes;
}

bool is_replay_name(std::string_view name) {
  // Nine names in all: the initial noise, the final latent and step noise 0 to 6.
  if (name == "initial-noise.f32" || name == "final-latent.f32") return true;
  for (int i = 0; i < 7; ++i)
    if (name == "step-noise-" + std::to_string(i) + ".f32") return true;
  return false;
}

}  // namespace

Result<TextReplay> check_text_replay(const fs::path& folder, std::string_view prompt, uint64_t seed, uint32_t seconds,
                                     uint64_t latent_length) {
  // 1.-2. Bounded read and parse.
  fs::path meta_path = folder / "meta.json";
  auto opened = open_replay_file(meta_path);
  if (!opened) return fail(opened.error());
  // A FIFO, socket or device has no size and is refused here without being read.
  if (!opened->size || *opened->size > kMetaLimit) return fail("Replay metadata too large");
  auto text = read_replay_file(*opened, meta_path);
  if (!text) return fail(text.error());
  auto meta = json::parse(*text);
  if (!meta) return fail(meta.error());
  // 3. Schema.
  const json::Value* schema = meta->find("schema");
  if (!schema || !schema->is_string() || schema->text() != "tamberlin.text-mac-fixture-output/1")
    return fail("Unsupported text replay");
  // 4. The request.
  const json::Value* p = meta->find("prompt");
  // A missing or non-integer seed gives none, which never equals the request's seed.
  if (!p || !p->is_string() || p->text() != prompt || as_unsigned(meta->find("seed")) != seed)
    return fail("Replay request mismatch");
  auto total = as_double(meta->find("seconds_total"));
  if (!total || !std::isfinite(*total) || *total != static_cast<double>(seconds) ||
      as_unsigned(meta->find("L")) != latent_length)
    return fail("Replay request mismatch");
  // 5. Shape and sampler.
  const json::Value* shape = meta->find("latent_shape");
  std::string l_text = std::to_string(latent_length);
  // Each dimension must be a number whose text is exactly "1", "256" and L in decimal, so "256.0"
  // is refused.
  bool shape_ok = shape && shape->is_array() && shape->items().size() == 3;
  if (shape_ok) {
    const char* want[] = {"1", "256", l_text.c_str()};
    for (size_t i = 0; i < 3; ++i)
      shape_ok = shape_ok && shape->items()[i].is_number() && shape->items()[i].text() == want[i];
  }
  if (!shape_ok || as_unsigned(meta->find("steps")) != 8u || as_double(meta->find("cfg")) != 1.0)
    return fail("Replay shape/sampler mismatch");
  // 6. Admitted durations.
  uint64_t expected_l = (static_cast<uint64_t>(seconds) * 44100 + 4095) / 4096;
  // L is the sample count at 44100 per second divided by 4096 and rounded up: 20 seconds give
  // (882000 + 4095) / 4096 = 216, and 120 seconds give 1292.
  if ((seconds != 20 && seconds != 120) || latent_length != expected_l) return fail("Unadmitted text replay duration");
  // 7. Schedule.
  const json::Value* schedule = meta->find("schedule");
  if (!schedule || !schedule->is_array()) return fail("Replay schedule");
  if (schedule->items().size() != kProductSchedule.size()) return fail("Replay differs from product log-SNR schedule");
  for (size_t i = 0; i < kProductSchedule.size(); ++i) {
    auto v = as_double(&schedule->items()[i]);
    // Each value must lie within 2e-7 of the fixed table; a NaN fails the comparison and is
    // refused.
    if (!v || !std::isfinite(*v) || !(std::fabs(*v - static_cast<double>(kProductSchedule[i])) < 2e-7))
      return fail("Replay differs from product log-SNR schedule");
  }
  // The element count is 256 × L, for example 55296 values for 20 seconds.
  return TextReplay{folder, std::move(*meta), 256 * latent_length};
}

Result<std::vector<float>> load_replay_tensor(const TextReplay& replay, std::string_view name) {
  if (!is_replay_name(name)) return fail("Unrecognized text replay tensor");
  const json::Value* artifacts = replay.meta.find("artifacts");
  if (!artifacts || !artifacts->is_array()) return fail("Replay artifacts");
  const json::Value* artifact = nullptr;
  // The first artifact with a matching filename is used.
  for (const json::Value& a : artifacts->items()) {
    const json::Value* f = a.find("filename");
    if (f && f->is_string() && f->text() == name) {
      artifact = &a;
      break;
    }
  }
  if (!artifact) return fail("Missing replay tensor");
  // For 20 seconds this is 221184 bytes, which must appear in the metadata, match the file size
  // and match the bytes actually read.
  uint64_t bytes = replay.element_count * 4;
  if (as_unsigned(artifact->find("bytes")) != bytes) return fail("Replay tensor size mismatch");
  fs::path path = replay.folder / name;
  auto opened = open_replay_file(path);
  if (!opened) return fail(opened.error());
  // A non-regular file has no size, which compares unequal here and fails.
  if (opened->size != bytes) return fail("Replay tensor size mismatch");
  auto data = read_replay_file(*opened, path);
  if (!data) return fail(data.error());
  if (data->size() != bytes) return fail("Replay tensor size mismatch");
  const json::Value* sha = artifact->find("sha256");
  if (!sha || !sha->is_string() || sha->text() != sha256_hex(*data)) return fail("Replay tensor SHA mismatch");
  std::vector<float> values(replay.element_count);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t b = 0;
    // Bytes are assembled low byte first, so values decode as little-endian on any host; the first
    // non-finite value stops the load.
    for (int k = 0; k < 4; ++k) b |= static_cast<uint32_t>(static_cast<uint8_t>((*data)[4 * i + k])) << (8 * k);
    std::memcpy(&values[i], &b, 4);
    if (!std::isfinite(values[i])) return fail("Nonfinite replay tensor");
  }
  return values;
}

}  // namespace tamberlin
