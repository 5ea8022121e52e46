// Verification of the staged installer against the job and the built-in configuration:
// the update rules, the size limit, a bounded read through the held file, the minisign
// signature over those bytes and the installer's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "update_helper/delivery_config.h"
#include "update_helper/error.h"
#include "update_helper/job.h"
#include "update_helper/locked_installer.h"
#include "update_helper/semver.h"

namespace tamberlin::updater {

inline constexpr uint64_t MAX_INSTALLER_BYTES = 268435456;
inline constexpr size_t MAX_SIGNATURE_TEXT_BYTES = 8192;

// Newer than the installed version, no build metadata, a delivery URL that passes the
// rule, and a signature text of 1 to 8192 bytes.
Result<> check_update_rules(const Update& update, const SemVer& current_version);

// Both texts are base64 of the minisign files.
Result<> verify_installer_signature(std::string_view public_key, std::string_view signature,
                                    std::span<const uint8_t> bytes);

// Every check in order; on success the installer bytes that passed them.
Result<std::vector<uint8_t>> verify_staged_installer(const LockedInstaller& installer, const Config& config,
                                                     const InstallJob& job, const SemVer& current_version);

}  // namespace tamberlin::updater
