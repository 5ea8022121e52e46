// Path services of the platform: the canonical path of an open file and the per-user
// data folder that stands for the Windows local application data folder.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace tamberlin {

// The final path of the file behind `fd`, all links resolved (realpath of
// /proc/self/fd/N), so every way of naming one file gives the same text.
Result<std::filesystem::path> canonical_path_of(int fd);

// The per-user data folder: LOCALAPPDATA when set and not empty; else XDG_DATA_HOME
// when it holds an absolute path; else $HOME/.local/share. Nothing when none applies.
std::optional<std::filesystem::path> local_app_data_folder();

}  // namespace tamberlin
