// Pack installation under a data root: the installation lock, the staging folder that
// keeps an interrupted install's files, the free-space rule, download and verification
// of every pinned file, the installation record, and the swap of the staging folder
// into place with roll-back. Also the "--install-tool" and "--install-model" modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/download.h"
#include "engine/catalogue/install_progress.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// Installs a track-tool pack or a music pack and returns its folder. Emits the
// "install_progress" lines through `throttle`; on failure the last one is "failed",
// or "cancelled" when the flag is set, and the staging folder is kept for the next run.
Result<std::filesystem::path> install_audio_tool(const Catalogue& catalogue, const InstallerContext& context,
                                                 AudioToolKind kind, const CancelFlag& cancel,
                                                 ProgressThrottle& throttle);
Result<std::filesystem::path> install_music_model(const Catalogue& catalogue, const InstallerContext& context,
                                                  ModelKind kind, const CancelFlag& cancel,
                                                  ProgressThrottle& throttle);

// root / pack folder name / identity.
std::filesystem::path audio_tool_pack_dir(const std::filesystem::path& root, const AudioToolPack& pack);
std::filesystem::path music_model_pack_dir(const Catalogue& catalogue, const std::filesystem::path& root,
                                           const ModelPack& pack);

// The pack folder when the pack looks installed (record, folder and file sizes).
std::optional<std::filesystem::path> installed_audio_tool_dir(const Catalogue& catalogue,
                                                              const std::filesystem::path& root,
                                                              const AudioToolPack& pack);
std::optional<std::filesystem::path> installed_music_model_dir(const Catalogue& catalogue,
                                                               const std::filesystem::path& root,
                                                               const ModelPack& pack);

// True when every file at folder/<path> passes the verifier; stops at the first failure.
bool verify_pack_files(const std::vector<PackFile>& files, AssetVerifier& verifier,
                       const std::filesystem::path& folder, const CancelFlag& cancel);

// The larger of the sizes of staging/<path> and staging/<path>.partial that are plain
// files no larger than pinned; 0 when neither is.
uint64_t largest_candidate_size(const PackFile& file, const std::filesystem::path& staging);
uint64_t staged_bytes_present(const std::vector<PackFile>& files, const std::filesystem::path& staging);
// The sizes of installed files that no download provides (preparation makes them).
uint64_t derived_file_bytes(const std::vector<PackFile>& installed, const std::vector<PackFile>& downloads);

// The preparation step of a music pack; without a preparer it stops the install.
Result<void> call_pack_preparer(const std::optional<PackPreparer>& preparer, ModelKind kind,
                                const std::filesystem::path& staging, const CancelFlag& cancel);

}  // namespace tamberlin
