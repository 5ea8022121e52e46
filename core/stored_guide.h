// The saved guide that a track request may name under "guide": read in its object or
// array form and checked by form while the request is read, so a request only ever holds
// a checked guide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record_reader.h"
#include "core/model_kind.h"

namespace tamberlin {

// The record as the desktop application wrote it (JSON keys in camelCase).
struct StoredGuide {
  std::string format;              // "format"
  std::string asset_id;            // "assetID"
  std::string storage_id;          // "storageID"
  ModelKind model = ModelKind::SmallMusic;  // "model"
  uint64_t sample_count = 0;       // "sampleCount"
  uint64_t latent_count = 0;       // "latentCount"
  std::string windows_encoder_id;  // "windowsEncoderID"
  std::string source_name;         // "sourceName"
  double source_offset = 0;        // "sourceOffset"
  double strength = 0;             // "strength"

  friend bool operator==(const StoredGuide&, const StoredGuide&) = default;
};

// A guide that passed `check_stored_guide_record`; its format was "sa3.latents/1".
struct CheckedStoredGuide {
  std::string asset_id;
  std::string storage_id;
  ModelKind model = ModelKind::SmallMusic;
  uint64_t sample_count = 0;
  uint64_t latent_count = 0;
  std::string windows_encoder_id;
  std::string source_name;
  double source_offset = 0;
  double strength = 0;

  friend bool operator==(const CheckedStoredGuide&, const CheckedStoredGuide&) = default;
};

// The one refusal of the check, whichever rule failed.
inline constexpr std::string_view kInvalidStoredGuide =
    "The saved track guide is invalid or needs different music files.";

// Reads a whole JSON text holding one stored guide; errors carry their position.
Result<StoredGuide> read_stored_guide_fields(std::string_view text);
// Reads a stored guide from a value read with `ctx`.
Result<StoredGuide> read_stored_guide(const json::Value& value, const json::ReadContext& ctx);
// Reads a parsed value.
Result<StoredGuide> stored_guide_from_value(const json::Value& value);

// The form check every stored guide passes before a request may hold it.
Result<CheckedStoredGuide> check_stored_guide_record(StoredGuide guide);

// The value of a request's "guide" member: null gives no guide; anything else is read and
// checked at once, a failed check being a reading error with the check's text.
Result<std::optional<CheckedStoredGuide>> read_guide_field(const json::Value& value, const json::ReadContext& ctx);
Result<std::optional<CheckedStoredGuide>> guide_field_from_value(const json::Value& value);

}  // namespace tamberlin
