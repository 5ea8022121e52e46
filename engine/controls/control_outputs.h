// What a control run writes on the disk: its output folders and every file, each created new
// (an existing file is an error and stays as it was), written whole and flushed to the disk.
// Nothing is taken back when a later step fails: what a failed run wrote stays as evidence,
// and its folder then refuses a second run as not empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin {

// Creates the folder with every missing parent; an existing folder is accepted.
Result<void> create_output_folders(const std::filesystem::path& folder);
// Creates one new folder whose parent exists; anything at the path fails.
Result<void> create_output_folder(const std::filesystem::path& folder);
// Creates the folder with its missing parents and requires it to hold no entry at all;
// a folder that holds one fails with `refusal`.
Result<void> open_empty_output_folder(const std::filesystem::path& folder, std::string_view refusal);

// Whether the folder has no entry at all; an entry that cannot be read counts as one. A
// folder that cannot be listed fails with the system's error.
Result<bool> folder_is_empty(const std::filesystem::path& folder);

// Creates the file new (an existing one fails with the system's error and stays as it was),
// writes every byte and flushes it to the disk. A file created before a write or flush
// failed stays.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// The same for a document written as pretty JSON without a final line break.
Result<void> write_new_json(const std::filesystem::path& path, const json::Value& document);
// Little-endian F32 values, unchecked.
Result<void> write_new_f32(const std::filesystem::path& path, std::span<const float> values);

// Creates folder/name new with the values as little-endian F32; a non-finite value fails
// with "Nonfinite control output {name}" before anything is created.
Result<void> write_f32_artifact(const std::filesystem::path& folder, std::string_view name,
                                std::span<const float> values);

}  // namespace tamberlin
