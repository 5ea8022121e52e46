#include "engine/controls/control_outputs.h"

#include <bit>
#include <string>
#include <system_error>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "raw tensors are written in place");

std::unexpected<Error> system_error(const std::error_code& ec) { return fail(platform::os_error(ec.value())); }

}  // namespace

ControlOutputs::~ControlOutputs() { discard(); }

Result<void> ControlOutputs::create_folders(const fs::path& folder) {
  // The missing folders from the outermost in.
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at, ec)) break;
    missing.insert(missing.begin(), at);
    if (at == at.parent_path()) break;
  }
  for (const fs::path& at : missing) {
    std::error_code ec;
    if (fs::create_directory(at, ec)) {
      created_.push_back(at);
    } else if (ec) {
      return system_error(ec);
    }
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return system_error(ec ? ec : std::make_error_code(std::errc::file_exists));
  return {};
}

Result<void> ControlOutputs::create_folder(const fs::path& folder) {
  const bool existed = platform::path_kind(folder) != platform::PathKind::missing;
  if (auto made = platform::create_new_directory(folder); !made) {
    // A folder made here stays the run's even when flushing its entry failed.
    if (!existed && platform::path_kind(folder) == platform::PathKind::directory) created_.push_back(folder);
    return made;
  }
  created_.push_back(folder);
  return {};
}

Result<void> ControlOutputs::write_new_file(const fs::path& path, std::span<const uint8_t> bytes) {
  auto file = platform::FileHandle::create_new(path);
  if (!file) return fail(file.error());
  created_.push_back(path);
  if (auto ok = file->write_all(bytes); !ok) return ok;
  if (auto ok = file->sync(); !ok) return ok;
  return file->close();
}

Result<void> ControlOutputs::write_new_json(const fs::path& path, const json::Value& document) {
  const std::string text = json::to_pretty(document);
  return write_new_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<void> ControlOutputs::write_new_f32(const fs::path& path, std::span<const float> values) {
  return write_new_file(path, std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()));
}

void ControlOutputs::discard() {
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (platform::path_kind(*it) == platform::PathKind::directory)
      (void)platform::remove_empty_directory(*it);
    else
      (void)platform::remove_file(*it);
  }
  created_.clear();
}

Result<bool> folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return system_error(ec);
  return it == fs::directory_iterator();
}

}  // namespace tamberlin
