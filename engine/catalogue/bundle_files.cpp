#include "engine/catalogue/bundle_files.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "core/cancel.h"
#include "engine/catalogue/digest.h"
#include "platform/file_io.h"
#include "platform/held_file.h"

namespace tamberlin {
namespace {

std::optional<uint64_t> plain_unsigned(const json::Value* v) {
  if (v == nullptr || !v->is_number() || v->text().empty() || v->text().front() == '-') return std::nullopt;
  const std::string& text = v->text();
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool unsafe_bundle_path(std::string_view path) {
  return path.starts_with('/') || path.find("..") != std::string_view::npos ||
         path.find('\\') != std::string_view::npos;
}

// The file of one descriptor entry with its pins, or nothing when the file has no
// counterpart on this platform.
Result<std::optional<AssetPin>> bundle_pin(const Catalogue& catalogue, const json::Value& entry,
                                           const std::filesystem::path& bundle_dir,
                                           const std::filesystem::path& models_dir) {
  const json::Value* path = entry.find("path");
  if (path == nullptr || !path->is_string()) return fail("Asset path");
  if (unsafe_bundle_path(path->text())) return fail("Unsafe bundle asset path");
  std::optional<uint64_t> bytes = plain_unsigned(entry.find("bytes"));
  if (!bytes) return fail("Asset size");
  const json::Value* sha = entry.find("sha256");
  if (sha == nullptr || !sha->is_string()) return fail("Asset SHA");
  std::optional<PlatformFile> file = platform_file(catalogue, path->text(), *bytes, sha->text());
  if (!file) return std::optional<AssetPin>();  // no counterpart on this platform: nothing to verify
  if (!file->pinned) return fail("Asset SHA");
  constexpr std::string_view kModels = "models/";
  std::filesystem::path full = std::string_view(file->path).starts_with(kModels)
                                   ? models_dir / file->path.substr(kModels.size())
                                   : bundle_dir / file->path;
  return std::optional<AssetPin>(AssetPin{std::move(full), file->bytes, file->sha256});
}

}  // namespace

Result<json::Value> verify_bundle_manifest(const Catalogue& catalogue, const std::filesystem::path& bundle_dir,
                                           const std::filesystem::path& models_dir, ModelKind kind,
                                           AssetVerifier& verifier) {
  Result<json::Value> descriptor = json::parse(pipeline_descriptor(catalogue, kind));
  if (!descriptor) return descriptor;
  CancelFlag never_set;
  const json::Value* files = descriptor->find("files");
  if (files == nullptr || !files->is_array()) return fail("Bundle files");
  // The entries up to the first malformed one; the files before it are verified (and held)
  // first, and their failure comes before the entry's own.
  std::vector<AssetPin> pins;
  std::optional<Error> malformed;
  for (const json::Value& entry : files->items()) {
    auto pin = bundle_pin(catalogue, entry, bundle_dir, models_dir);
    if (!pin) {
      malformed = std::move(pin.error());
      break;
    }
    if (*pin) pins.push_back(std::move(**pin));
  }
  if (Result<void> ok = verify_assets(verifier, pins, never_set); !ok) return fail(ok.error());
  if (malformed) return fail(std::move(*malformed));
  return descriptor;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  Result<FileDescriptor> file = open_for_reading(path, /*follow_links=*/true);
  if (!file) return fail(file.error());
  // Only a regular file is hashed: a FIFO, socket or device in its place is refused on the
  // open descriptor before anything is read.
  Result<FileIdentity> id = identity_of(file->get());
  if (!id) return fail(id.error());
  if (id->type == FileType::Directory) return fail(os_error_text(EISDIR));
  if (id->type != FileType::Regular) return fail(platform::not_regular_file_error());
  std::vector<uint8_t> buffer(65536);
  Sha256 hash;
  for (;;) {
    ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(buffer.data(), size_t(n)));
  }
  return hash.finish_hex();
}

}  // namespace tamberlin
