/*
 * Builds a control run's output folders and files on top of the platform's file calls. The folder
 * helpers create the path and test it for emptiness. Every file goes through write_new_file, which
 * creates, writes, syncs and closes in that order and returns the first step that fails.
 */
#include "engine/controls/control_outputs.h"

#include <bit>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Float spans are written as their in-memory bytes, so the files are little-endian only because
// the host is.
static_assert(std::endian::native == std::endian::little, "raw tensors are written in place");

std::unexpected<Error> system_error(const std::error_code& ec) { return fail(platform::os_error(ec.value())); }

}  // namespace

Result<void> create_output_folders(const fs::path& folder) {
  // The missing folders from the outermost in.
  std::vector<fs::path> missing;
  // Walks up from the folder to the first existing ancestor, inserting at the front so the list
  // runs outermost first: for a/b/c with only a present, it holds a/b, then a/b/c. The root check
  // ends the walk where a path is its own parent.
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at, ec)) break;
    missing.insert(missing.begin(), at);
    if (at == at.parent_path()) break;
  }
  for (const fs::path& at : missing) {
    std::error_code ec;
    // A folder that appears in the meantime makes create_directory report false with no error, and
    // it is accepted.
    if (!fs::create_directory(at, ec) && ec) return system_error(ec);
  }
  std::error_code ec;
  // A path that already exists as a file ends the walk at once, creates nothing and fails here as
  // file_exists.
  if (!fs::is_directory(folder, ec)) return system_error(ec ? ec : std::make_error_code(std::errc::file_exists));
  return {};
}

Result<void> create_output_folder(const fs::path& folder) { return platform::create_new_directory(folder); }

Result<void> open_empty_output_folder(const fs::path& folder, std::string_view refusal) {
  if (auto made = create_output_folders(folder); !made) return made;
  auto empty = folder_is_empty(folder);
  if (!empty) return fail(empty.error());
  if (!*empty) return fail(std::string(refusal));
  return {};
}

Result<bool> folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return system_error(ec);
  return it == fs::directory_iterator();
}

Result<void> write_new_file(const fs::path& path, std::span<const uint8_t> bytes) {
  auto file = platform::FileHandle::create_new(path);
  if (!file) return fail(file.error());
  if (auto ok = file->write_all(bytes); !ok) return ok;
  if (auto ok = file->sync(); !ok) return ok;
  return file->close();
}

Result<void> write_new_json(const fs::path& path, const json::Value& document) {
  const std::string text = json::to_pretty(document);
  return write_new_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<void> write_new_f32(const fs::path& path, std::span<const float> values) {
  return write_new_file(path, std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()));
}

Result<void> write_f32_artifact(const fs::path& folder, std::string_view name, std::span<const float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return fail("Nonfinite control output " + std::string(name));
  return write_new_f32(folder / name, values);
}

}  // namespace tamberlin
