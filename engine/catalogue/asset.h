// The asset verifier: checks files against their pinned size and SHA-256 (a list of them
// hashed at once), keeps every verified file open and read-locked so the engine's own
// writers leave it alone, answers an unchanged file from its cache without hashing it
// again, and confirms that a name a library opened still leads to the held file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/cancel.h"
#include "core/error.h"
#include "platform/held_file.h"

namespace tamberlin {

// One verified file, held open until its entry goes.
struct VerifiedAsset {
  FileIdentity identity;        // through the held descriptor when it was verified
  std::string expected_sha256;  // the caller's text, exactly
  bool settled = false;         // its times were older than the clock at acceptance
  FileDescriptor file;
};

// One file to verify and its pins.
struct AssetPin {
  std::filesystem::path path;
  uint64_t size = 0;
  std::string sha256;
};

class AssetVerifier {
 public:
  // Bytes of every file fully hashed and accepted; never reset.
  uint64_t hashed_bytes() const { return hashed_bytes_; }
  // Calls answered from the cache; never reset.
  uint64_t cache_hits() const { return cache_hits_; }
  size_t held_files() const { return entries_.size(); }
  // "/proc/self/fd/N" of the held file verified at `path`, for libraries that open a
  // file by name; nothing when that file is not held.
  std::optional<std::filesystem::path> held_file_path(const std::filesystem::path& path) const;

 private:
  friend Result<void> verify_asset(AssetVerifier&, const std::filesystem::path&, uint64_t, std::string_view,
                                   const CancelFlag&);
  friend Result<void> verify_assets(AssetVerifier&, std::span<const AssetPin>, const CancelFlag&);
  friend Result<void> confirm_held_asset(const AssetVerifier&, const std::filesystem::path&);
  friend Result<void> confirm_held_model(const AssetVerifier&, const std::filesystem::path&);
  friend void release_verified_assets(AssetVerifier&);

  // A file that passed the metadata checks, and whether the cache answers for it.
  struct Examined {
    std::filesystem::path canonical;
    FileIdentity seen;
    bool cache_hit = false;
  };
  // A file opened, read-locked, hashed and found unchanged, with its first snapshot.
  struct Hashed {
    FileDescriptor file;
    FileIdentity identity;
  };
  Result<Examined> examine(const std::filesystem::path& path, uint64_t expected_size,
                           std::string_view expected_sha256, const CancelFlag& cancel) const;
  // Touches no verifier state, so that several files can be hashed at once.
  static Result<Hashed> open_and_hash(const Examined& examined, uint64_t expected_size,
                                      std::string_view expected_sha256, const CancelFlag& cancel);
  void accept(const std::filesystem::path& canonical, uint64_t expected_size, std::string_view expected_sha256,
              Hashed hashed);

  std::unordered_map<std::string, VerifiedAsset> entries_;  // by canonical path
  uint64_t hashed_bytes_ = 0;
  uint64_t cache_hits_ = 0;
};

AssetVerifier new_asset_verifier();

// Checks `path` against the pins and keeps it held. Refuses a path that is itself a
// link ("Linked asset rejected"), anything but a regular file of the expected size
// ("Asset size mismatch: {}"), a file that cannot be opened and read-locked ("Cannot
// lock asset against modification"), a wrong byte count or digest ("Asset SHA-256
// mismatch: {}"), a file that changes while it is hashed ("Asset changed during
// verification"), and a set cancel flag ("Model preparation cancelled").
Result<void> verify_asset(AssetVerifier& verifier, const std::filesystem::path& path, uint64_t expected_size,
                          std::string_view expected_sha256, const CancelFlag& cancel);

// verify_asset for each pin in order, with the files that need hashing hashed at once on
// the work pool. Entries, counters and the failure returned are those of the calls one
// after another, which stop at the first failure.
Result<void> verify_assets(AssetVerifier& verifier, std::span<const AssetPin> pins, const CancelFlag& cancel);

// After a library has opened a verified file by its path: the path must still name the
// held file, unchanged since it was verified (device, inode, size, modification and change
// times, through the path and through the held descriptor); otherwise "Asset changed during
// verification". A file the verifier does not hold fails the same way.
Result<void> confirm_held_asset(const AssetVerifier& verifier, const std::filesystem::path& path);
// confirm_held_asset for a model file and, when the verifier holds one beside it, its
// external data file (the model's name followed by ".data").
Result<void> confirm_held_model(const AssetVerifier& verifier, const std::filesystem::path& model);

// Closes every held file; the counters keep their values.
void release_verified_assets(AssetVerifier& verifier);

}  // namespace tamberlin
