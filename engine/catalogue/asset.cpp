#include "engine/catalogue/asset.h"

#include <fcntl.h>
#include <unistd.h>

#include <tbb/task_group.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "engine/catalogue/digest.h"
#include "platform/paths.h"

namespace tamberlin {
namespace {

constexpr size_t kHashBlock = 1048576;
constexpr const char* kChangedDuringVerification = "Asset changed during verification";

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

Result<AssetVerifier::Examined> AssetVerifier::examine(const std::filesystem::path& path, uint64_t expected_size,
                                                       std::string_view expected_sha256,
                                                       const CancelFlag& cancel) const {
  // 1. Cancellation.
  if (Result<void> go = check_preparation_cancelled(cancel); !go) return fail(go.error());
  // 2. The path itself must not be a link (links higher up are followed).
  Result<FileIdentity> own = identity_at(path, false);
  if (!own) return fail(own.error());
  if (own->type == FileType::Link) return fail("Linked asset rejected");
  // 3. Canonical path: the cache key and the path shown in messages.
  Result<std::filesystem::path> canonical = canonical_path(path);
  if (!canonical) return fail(canonical.error());
  // 4. Shape and size: a regular file of the expected size.
  Result<FileIdentity> seen = identity_at(*canonical, false);
  if (!seen) return fail(seen.error());
  if (seen->type != FileType::Regular || seen->size != expected_size) return fail(size_mismatch(*canonical));
  // 5. Cache: the same file, unchanged, verified against the same digest text.
  Examined out{std::move(*canonical), *seen, false};
  if (auto it = entries_.find(out.canonical.string()); it != entries_.end()) {
    const VerifiedAsset& held = it->second;
    out.cache_hit = held.settled && held.identity == *seen && held.expected_sha256 == expected_sha256;
  }
  return out;
}

Result<AssetVerifier::Hashed> AssetVerifier::open_and_hash(const Examined& examined, uint64_t expected_size,
                                                           std::string_view expected_sha256,
                                                           const CancelFlag& cancel) {
  const std::filesystem::path& canonical = examined.canonical;
  // 7. Open and hold with a read lock that the engine's writers honour.
  Result<FileDescriptor> file = open_for_reading(canonical);
  if (file) {
    if (Result<void> locked = lock_shared(file->get()); !locked) file = fail(locked.error());
  }
  if (!file) return fail(Error(file.error()).context("Cannot lock asset against modification"));
  // 8. First snapshot through the descriptor; it must be the file examined above.
  Result<FileIdentity> first = identity_of(file->get());
  if (!first) return fail(first.error());
  if (first->type != FileType::Regular || first->device != examined.seen.device ||
      first->inode != examined.seen.inode) {
    return fail(kChangedDuringVerification);
  }
  // 9. Hash in one pass.
  auto hashed = hash_file(file->get(), cancel);
  if (!hashed) return fail(hashed.error());
  // 10. Compare byte count and digest text.
  if (hashed->first != expected_size || hashed->second != expected_sha256) {
    return fail("Asset SHA-256 mismatch: " + canonical.string());
  }
  // 11. Second snapshot through the descriptor.
  Result<FileIdentity> second = identity_of(file->get());
  if (!second) return fail(second.error());
  if (!same_content_stamp(*first, *second)) return fail(kChangedDuringVerification);
  // 12. The path must still name the same, unchanged file.
  Result<FileIdentity> again = identity_at(canonical, false);
  if (!again) return fail(again.error());
  if (!(*again == *first)) return fail(kChangedDuringVerification);
  return Hashed{std::move(*file), *first};
}

void AssetVerifier::accept(const std::filesystem::path& canonical, uint64_t expected_size,
                           std::string_view expected_sha256, Hashed hashed) {
  // 13. Accept. A file stamped within the current clock tick could be rewritten within the
  // same tick without its times moving, so such an entry is held but never answers from
  // the cache.
  hashed_bytes_ += expected_size;
  VerifiedAsset entry;
  entry.identity = hashed.identity;
  entry.expected_sha256 = std::string(expected_sha256);
  entry.settled = std::max(hashed.identity.mtime_ns, hashed.identity.ctime_ns) < coarse_clock_now_ns();
  entry.file = std::move(hashed.file);
  entries_.insert_or_assign(canonical.string(), std::move(entry));
}

Result<void> verify_asset(AssetVerifier& verifier, const std::filesystem::path& path, uint64_t expected_size,
                          std::string_view expected_sha256, const CancelFlag& cancel) {
  // Steps 1 to 5.
  auto examined = verifier.examine(path, expected_size, expected_sha256, cancel);
  if (!examined) return fail(examined.error());
  if (examined->cache_hit) {
    ++verifier.cache_hits_;
    return {};
  }
  // 6. Stale entry: closed before the file is opened again.
  verifier.entries_.erase(examined->canonical.string());
  // Steps 7 to 12, then 13.
  auto hashed = AssetVerifier::open_and_hash(*examined, expected_size, expected_sha256, cancel);
  if (!hashed) return fail(hashed.error());
  verifier.accept(examined->canonical, expected_size, expected_sha256, std::move(*hashed));
  return {};
}

Result<void> verify_assets(AssetVerifier& verifier, std::span<const AssetPin> pins, const CancelFlag& cancel) {
  // What one pin came to. The metadata steps run in order on this thread and stop at the
  // first failure, as a walk one file after another would; only the hashing is spread over
  // the work pool.
  struct Slot {
    Result<AssetVerifier::Examined> examined = fail("");
    bool repeat = false;  // its file came earlier in the list: verified again once that one is done
    std::optional<Result<AssetVerifier::Hashed>> hashed;
  };
  std::vector<Slot> slots;
  slots.reserve(pins.size());
  std::unordered_set<std::string> seen_keys;
  for (const AssetPin& pin : pins) {
    Slot& slot = slots.emplace_back();
    slot.examined = verifier.examine(pin.path, pin.size, pin.sha256, cancel);
    if (!slot.examined) break;
    slot.repeat = !seen_keys.insert(slot.examined->canonical.string()).second;
  }
  // One task per file to hash; each file's checks are those of a single verification.
  tbb::task_group hashing;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    if (!slot.examined || slot.examined->cache_hit || slot.repeat) continue;
    hashing.run([&slot, &pin = pins[i], &cancel] {
      slot.hashed = AssetVerifier::open_and_hash(*slot.examined, pin.size, pin.sha256, cancel);
    });
  }
  hashing.wait();
  // The outcomes in list order: the same entries, counters and first failure as one
  // verification after another. Files hashed after that failure are closed unused.
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    const AssetPin& pin = pins[i];
    if (!slot.examined) return fail(slot.examined.error());
    if (slot.repeat) {
      if (Result<void> ok = verify_asset(verifier, pin.path, pin.size, pin.sha256, cancel); !ok) return ok;
      continue;
    }
    if (slot.examined->cache_hit) {
      ++verifier.cache_hits_;
      continue;
    }
    verifier.entries_.erase(slot.examined->canonical.string());  // 6. the stale entry goes
    if (!*slot.hashed) return fail(slot.hashed->error());
    verifier.accept(slot.examined->canonical, pin.size, pin.sha256, std::move(**slot.hashed));
  }
  return {};
}

Result<void> confirm_held_asset(const AssetVerifier& verifier, const std::filesystem::path& path) {
  Result<std::filesystem::path> canonical = canonical_path(path);
  if (!canonical) return fail(kChangedDuringVerification);
  auto it = verifier.entries_.find(canonical->string());
  if (it == verifier.entries_.end()) return fail(kChangedDuringVerification);
  const VerifiedAsset& held = it->second;
  Result<FileIdentity> named = identity_at(*canonical, false);
  Result<FileIdentity> through_handle = identity_of(held.file.get());
  if (!named || !(*named == held.identity) || !through_handle || !(*through_handle == held.identity))
    return fail(kChangedDuringVerification);
  return {};
}

Result<void> confirm_held_model(const AssetVerifier& verifier, const std::filesystem::path& model) {
  if (Result<void> ok = confirm_held_asset(verifier, model); !ok) return ok;
  // The data file was verified beside the model under the model's name and ".data".
  Result<std::filesystem::path> canonical = canonical_path(model);
  if (!canonical) return fail(kChangedDuringVerification);
  std::filesystem::path data_key = *canonical;
  data_key += ".data";
  if (!verifier.entries_.contains(data_key.string())) return {};
  std::filesystem::path data = model;
  data += ".data";
  return confirm_held_asset(verifier, data);
}

void release_verified_assets(AssetVerifier& verifier) { verifier.entries_.clear(); }

}  // namespace tamberlin
