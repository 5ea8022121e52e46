#include "engine/catalogue/asset.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/catalogue/digest.h"
#include "platform/paths.h"

namespace tamberlin {
namespace {

constexpr size_t kHashBlock = 1048576;

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  Result<FileDescriptor> handle = open_path_handle(path);
  if (!handle) return fail(handle.error());
  return canonical_path_of(handle->get());
}

bool same_content_stamp(const FileIdentity& a, const FileIdentity& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

Error size_mismatch(const std::filesystem::path& canonical) {
  return Error("Asset size mismatch: " + canonical.string());
}

// Reads the whole file once, feeding SHA-256; checks the cancel flag before each read.
Result<std::pair<uint64_t, std::string>> hash_file(int fd, const CancelFlag& cancel) {
  std::vector<uint8_t> buffer(kHashBlock, 0);
  Sha256 hash;
  uint64_t total = 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    if (Result<void> go = check_preparation_cancelled(cancel); !go) return fail(go.error());
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(buffer.data(), size_t(n)));
    total += uint64_t(n);
  }
  return std::pair{total, hash.finish_hex()};
}

}  // namespace

std::optional<std::filesystem::path> AssetVerifier::held_file_path(const std::filesystem::path& path) const {
  Result<std::filesystem::path> canonical = canonical_path(path);
  if (!canonical) return std::nullopt;
  auto it = entries_.find(canonical->string());
  if (it == entries_.end()) return std::nullopt;
  return std::filesystem::path("/proc/self/fd/" + std::to_string(it->second.file.get()));
}

AssetVerifier new_asset_verifier() { return AssetVerifier(); }

Result<void> verify_asset(AssetVerifier& verifier, const std::filesystem::path& path, uint64_t expected_size,
                          std::string_view expected_sha256, const CancelFlag& cancel) {
  // 1. Cancellation.
  if (Result<void> go = check_preparation_cancelled(cancel); !go) return go;
  // 2. The path itself must not be a link (links higher up are followed).
  Result<FileIdentity> own = identity_at(path, false);
  if (!own) return fail(own.error());
  if (own->type == FileType::Link) return fail("Linked asset rejected");
  // 3. Canonical path: the cache key and the path shown in messages.
  Result<std::filesystem::path> canonical = canonical_path(path);
  if (!canonical) return fail(canonical.error());
  const std::string key = canonical->string();
  // 4. Shape and size: a regular file of the expected size.
  Result<FileIdentity> seen = identity_at(*canonical, false);
  if (!seen) return fail(seen.error());
  if (seen->type != FileType::Regular || seen->size != expected_size) return fail(size_mismatch(*canonical));
  // 5. Cache: the same file, unchanged, verified against the same digest text.
  if (auto it = verifier.entries_.find(key); it != verifier.entries_.end()) {
    const VerifiedAsset& held = it->second;
    if (held.settled && held.identity == *seen && held.expected_sha256 == expected_sha256) {
      ++verifier.cache_hits_;
      return {};
    }
    // 6. Stale entry: closed before the file is opened again.
    verifier.entries_.erase(it);
  }
  // 7. Open and hold with a read lock that the engine's writers honour.
  Result<FileDescriptor> file = open_for_reading(*canonical);
  if (file) {
    if (Result<void> locked = lock_shared(file->get()); !locked) file = fail(locked.error());
  }
  if (!file) return fail(Error(file.error()).context("Cannot lock asset against modification"));
  // 8. First snapshot through the descriptor; it must be the file examined above.
  Result<FileIdentity> first = identity_of(file->get());
  if (!first) return fail(first.error());
  if (first->type != FileType::Regular || first->device != seen->device || first->inode != seen->inode) {
    return fail("Asset changed during verification");
  }
  // 9. Hash in one pass.
  auto hashed = hash_file(file->get(), cancel);
  if (!hashed) return fail(hashed.error());
  // 10. Compare byte count and digest text.
  if (hashed->first != expected_size || hashed->second != expected_sha256) {
    return fail("Asset SHA-256 mismatch: " + key);
  }
  // 11. Second snapshot through the descriptor.
  Result<FileIdentity> second = identity_of(file->get());
  if (!second) return fail(second.error());
  if (!same_content_stamp(*first, *second)) return fail("Asset changed during verification");
  // 12. The path must still name the same, unchanged file.
  Result<FileIdentity> again = identity_at(*canonical, false);
  if (!again) return fail(again.error());
  if (!(*again == *first)) return fail("Asset changed during verification");
  // 13. Accept. A file stamped within the current clock tick could be rewritten
  // within the same tick without its times moving, so such an entry is held but
  // never answers from the cache.
  verifier.hashed_bytes_ += expected_size;
  VerifiedAsset entry;
  entry.identity = *first;
  entry.expected_sha256 = std::string(expected_sha256);
  entry.settled = std::max(first->mtime_ns, first->ctime_ns) < coarse_clock_now_ns();
  entry.file = std::move(*file);
  verifier.entries_.insert_or_assign(key, std::move(entry));
  return {};
}

void release_verified_assets(AssetVerifier& verifier) { verifier.entries_.clear(); }

}  // namespace tamberlin
