// Runs the verified installer image as a child process and waits for it without a time
// limit. The image is copied into a sealed anonymous file and executed from there, so
// nothing is opened by name between the checks and the run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "update_helper/error.h"

namespace tamberlin::updater {

struct InstallerCommand {
  std::string program;  // shown to the installer as its own name (the canonical path)
  std::vector<std::string> arguments;
};

// The exit code, or no value when the installer was ended by a signal. The child inherits
// the environment, working folder and standard streams.
Result<std::optional<int32_t>> run_installer_image(std::span<const uint8_t> image, const InstallerCommand& command);

}  // namespace tamberlin::updater
