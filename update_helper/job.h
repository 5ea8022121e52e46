// The install job that the desktop application writes for the update helper: the staged
// update, the installed version, the installation folder and the application's process id,
// read from a JSON object or array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update_helper/error.h"
#include "update_helper/json_reader.h"
#include "update_helper/semver.h"

namespace tamberlin::updater {

enum class Channel { Stable, Beta, Nightly };

struct Update {
  SemVer version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::optional<std::string> notes;
  std::optional<uint64_t> size;
};

struct StagedUpdate {
  Update update;
  Channel channel = Channel::Stable;
  std::string path;  // the downloaded installer
};

struct InstallJob {
  StagedUpdate staged;
  SemVer current_version;
  std::string install_dir;
  uint32_t parent_pid = 0;
};

// The job file's bytes as one JSON value; errors carry the line and column of the fault.
Result<InstallJob> parse_install_job(std::string_view bytes);

// A channel name ("stable", "beta", "nightly") or {"name": null}.
Result<Channel> read_channel(const JsonValue& value);

}  // namespace tamberlin::updater
