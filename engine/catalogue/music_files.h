// The per-user music files folder: where it is, how installed packs are laid out in
// it, whether a pack is installed (without hashing), and the link-refusing checks and
// folder creation that every writer of the folder uses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

inline constexpr std::string_view kInstallLockFileName = ".install.lock";
inline constexpr std::string_view kInstalledRecordName = ".installed.json";

// The per-user data folder joined with "Tamberlin/MusicFiles"; neither created nor
// inspected. Fails with "LOCALAPPDATA unavailable" when there is no data folder.
Result<std::filesystem::path> music_files_root();

// "windows-small-music", "windows-medium".
std::string_view music_pack_folder_name(ModelKind kind);
// "windows-encoder-small-music", "windows-encoder-medium", "windows-musiccoca".
std::string_view audio_tool_folder_name(AudioToolKind kind);
// ".{folder}-{identity}.partial", the staging folder of a pack being installed.
std::string pack_staging_folder_name(std::string_view folder_name, std::string_view identity);

// The pack folder (root / folder name / identity) when its ".installed.json" equals the
// expected record byte for byte, the folder is a real folder and every installed file
// is a regular file of its pinned size; nothing otherwise.
std::optional<std::filesystem::path> find_installed_music_model(const Catalogue& catalogue,
                                                                const std::filesystem::path& root, ModelKind kind);
std::optional<std::filesystem::path> find_installed_audio_tool(const Catalogue& catalogue,
                                                               const std::filesystem::path& root, AudioToolKind kind);

// Fails with "Linked model path rejected: {}" when `path` itself is a symbolic link;
// succeeds when it is anything else or cannot be examined.
Result<void> reject_linked_path(const std::filesystem::path& path);
// Checks every prefix of `path` with `reject_linked_path`, then creates the folder and
// its missing parents.
Result<void> create_unlinked_dir(const std::filesystem::path& path);

}  // namespace tamberlin
