// Identity of a staged installer: the product, file description, original file name and
// product version of its version resource, and a 32-bit x86 PE header. Everything is read
// from the installer bytes that were verified, never from the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update_helper/delivery_config.h"
#include "update_helper/error.h"
#include "update_helper/job.h"

namespace tamberlin::updater {

inline constexpr size_t MAX_VERSION_RESOURCE_BYTES = 1048576;
inline constexpr size_t MAX_IDENTITY_TEXT_UNITS = 4096;  // UTF-16 units, terminating null included

struct InstallerIdentity {
  std::string product_name;
  std::string original_filename;
  std::string product_version;
  std::string file_description;
};

// The version-information block (VS_VERSIONINFO) of a PE image: resource type 16, name 1,
// its first language. Absent when the image has none or is not a PE image.
std::optional<std::span<const uint8_t>> find_version_block(std::span<const uint8_t> image);

struct VersionValue {
  std::span<const uint8_t> bytes;  // the value as stored
  size_t length = 0;               // UTF-16 units for texts, bytes for binary values
};
// Looks up a sub-block such as "\VarFileInfo\Translation"; keys compare without letter case.
std::optional<VersionValue> query_version_value(std::span<const uint8_t> block, std::string_view path);

// The text of `field` under the string table `prefix` (such as "\StringFileInfo\040904b0\"),
// trailing nulls removed.
Result<std::string> read_version_string(std::span<const uint8_t> block, std::string_view prefix,
                                        std::string_view field);

// Version resource against the configuration and the update's version, then the PE header.
Result<> check_installer_identity(const Config& config, const Update& update, std::span<const uint8_t> image);

}  // namespace tamberlin::updater
