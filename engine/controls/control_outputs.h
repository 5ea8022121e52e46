// What one control run creates on the disk: its output folders and every file, each created
// new, written whole and flushed. A run that fails takes back what it created, newest first,
// so a failed control leaves no half-written output behind; a finished run keeps it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin {

class ControlOutputs {
 public:
  ControlOutputs() = default;
  ControlOutputs(const ControlOutputs&) = delete;
  ControlOutputs& operator=(const ControlOutputs&) = delete;
  // Discards what was created unless the run was kept.
  ~ControlOutputs();

  // Creates the folder with every missing parent; an existing folder is accepted. Only the
  // folders made here are recorded.
  Result<void> create_folders(const std::filesystem::path& folder);
  // Creates one new folder whose parent exists; anything at the path fails.
  Result<void> create_folder(const std::filesystem::path& folder);
  // Creates the file new (an existing one fails with the system's error and is left alone),
  // writes every byte and flushes it to the disk.
  Result<void> write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
  // The same for a document written as pretty JSON without a final line break.
  Result<void> write_new_json(const std::filesystem::path& path, const json::Value& document);
  // Little-endian F32 values, unchecked.
  Result<void> write_new_f32(const std::filesystem::path& path, std::span<const float> values);

  // Records a file that another writer created for the run.
  void adopt(const std::filesystem::path& path) { created_.push_back(path); }

  // Removes every created file, then every created folder that is empty again, newest first.
  void discard();
  // The run succeeded: what it created stays.
  void keep() { created_.clear(); }
  // Everything created and not yet discarded, in order of creation.
  const std::vector<std::filesystem::path>& created() const { return created_; }

 private:
  std::vector<std::filesystem::path> created_;
};

// Whether the folder has no entry at all; an entry that cannot be read counts as one. A
// folder that cannot be listed fails with the system's error.
Result<bool> folder_is_empty(const std::filesystem::path& folder);

}  // namespace tamberlin
