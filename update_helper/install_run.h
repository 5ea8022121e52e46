// The update helper's entry and install run: read the job, hold and verify the staged
// installer, hand "ready" to the application, wait for it to quit, verify again, run the
// installer and leave "last-install.json" beside the job file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update_helper/delivery_config.h"
#include "update_helper/error.h"
#include "update_helper/installer_launch.h"
#include "update_helper/job.h"

namespace tamberlin::updater {

inline constexpr std::string_view HELPER_VERSION = "0.2.9";
inline constexpr int PARENT_EXIT_TIMEOUT_MS = 120000;

using InstallerLauncher =
    std::function<Result<std::optional<int32_t>>(std::span<const uint8_t> image, const InstallerCommand& command)>;

// What an install run may have replaced (tests shorten the wait and stand in for the launch).
struct InstallHooks {
  int parent_exit_timeout_ms = PARENT_EXIT_TIMEOUT_MS;
  InstallerLauncher launch = run_installer_image;
};

struct HelperHooks {
  std::function<Result<Config>()> load_config = load_embedded_config;
  InstallHooks install;
};

// Absolute in the Windows sense: C:\..., \\server\share\..., \\?\... or \\.\...; "/" counts
// as a separator.
bool is_absolute_install_dir(std::string_view dir);

// The report's compact JSON: {"status":"installed"|"failed","version":"<version>"}.
std::string install_report(bool installed, const SemVer& version);

Result<> run_install(const Config& config, const InstallJob& job, const std::string& handshake_path,
                     const InstallHooks& hooks = {});

// `args` are the arguments after the program name; returns the exit status.
int helper_main(std::span<const std::string> args, const HelperHooks& hooks = {});

}  // namespace tamberlin::updater
