// engine/catalogue: what the engine knows it needs and how it gets it. Pinned pipelines and
// packs, asset verification with held files, the music files folder, downloads, installation.
//
// The model catalogue: the pipeline descriptors with their identities, the pinned
// download lists of the music model packs, the track-tool file sets, and the
// installation receipt of a music pack. Code that needs the catalogue is handed one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/model_kind.h"

namespace tamberlin {

// One pinned file: its name inside its pack folder, exact size, SHA-256 text and
// download URL (empty for a file produced on this machine).
struct PackFile {
  std::string path;
  uint64_t bytes = 0;
  std::string sha256;
  std::string url;
  friend bool operator==(const PackFile&, const PackFile&) = default;
};

// The download list of a music model pack.
struct ModelPack {
  ModelKind model = ModelKind::SmallMusic;
  std::vector<PackFile> files;
  friend bool operator==(const ModelPack&, const ModelPack&) = default;
};

// A track-tool pack: a guide encoder for one model, or the MusicCoCa listening files.
enum class AudioToolKind : uint8_t { EncoderSmallMusic = 0, EncoderMedium = 1, MusicCoCa = 2 };

struct AudioToolPack {
  AudioToolKind kind = AudioToolKind::MusicCoCa;
  std::vector<PackFile> files;
  friend bool operator==(const AudioToolPack&, const AudioToolPack&) = default;
};

// How a file that the descriptors and packs name for Windows stands on this platform.
// An empty `platform_path` means the file has no counterpart here; a rule without a
// pin names the platform file without pinning it. A rule with an `engine_copy` names a
// file the engine ships (beside its executable, or at an absolute path): the pack gets that
// copy instead of a download, pinned to the copy's own size and SHA-256.
struct PlatformFileRule {
  std::string listed_path;
  std::string platform_path;
  std::optional<uint64_t> bytes;
  std::string sha256;
  std::string engine_copy = {};
};

// The file to use for a listed one: its path and, when pinned, its size and digest.
struct PlatformFile {
  std::string path;
  bool pinned = false;
  uint64_t bytes = 0;
  std::string sha256;
  std::string engine_copy = {};
};

// Everything the engine pins. The shipped engine uses `builtin_catalogue()`; tests
// build their own with pins of small files.
struct Catalogue {
  std::array<std::string, 2> descriptors;                      // by ModelKind
  std::array<std::vector<PackFile>, 2> download_lists;         // by ModelKind
  std::array<std::optional<std::vector<PackFile>>, 3> tool_files;  // by AudioToolKind; none: refused
  std::vector<PlatformFileRule> platform_files;
};

inline constexpr std::string_view kModelRepositoryHost = "huggingface.co";
inline constexpr std::string_view kRawFileHost = "raw.githubusercontent.com";
inline constexpr std::string_view kLiteRtHost = "storage.googleapis.com";
inline constexpr std::string_view kModelRevision = "08b17423649b5714b22eab20f96bf00751f2358a";

const Catalogue& builtin_catalogue();

// The descriptor text of a kind, byte for byte as built in.
std::string_view pipeline_descriptor(const Catalogue& catalogue, ModelKind kind);
// "winhybrid_" and the first 16 hexadecimal characters of the descriptor's SHA-256.
std::string pipeline_identity(const Catalogue& catalogue, ModelKind kind);
// The descriptor's "models/" entries, prefix removed, each with an empty url.
Result<std::vector<PackFile>> pipeline_installed_files(const Catalogue& catalogue, ModelKind kind);
// One descriptor entry: nothing when it is not a "models/" entry.
Result<std::optional<PackFile>> descriptor_model_file(const json::Value& entry);

ModelPack model_download_list(const Catalogue& catalogue, ModelKind kind);
PackFile new_pack_file(std::string_view path, uint64_t bytes, std::string_view sha256, std::string_view url);
// Appends a file of the model repository at the pinned revision.
void push_repository_file(std::vector<PackFile>& files, std::string_view name, std::string_view repository_path,
                          uint64_t bytes, std::string_view sha256);

json::Value pack_file_to_value(const PackFile& file);
json::Value model_pack_to_value(const ModelPack& pack);
void put_pack_model_kind(json::Value& object, ModelKind kind);
std::string write_pack_file(const PackFile& file);
// The compact ".installed.json" bytes of a music pack.
Result<std::string> installation_receipt(const Catalogue& catalogue, const ModelPack& pack);

// The platform's file for a listed path, or nothing when it has no counterpart here.
// A path without a rule stands as listed, with the listed pins.
std::optional<PlatformFile> platform_file(const Catalogue& catalogue, std::string_view listed_path,
                                          uint64_t listed_bytes, std::string_view listed_sha256);

}  // namespace tamberlin
