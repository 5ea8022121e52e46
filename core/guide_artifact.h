// The record of one stored guide file: written as the "guide" member of every
// track-creation receipt, and rebuilt from a request's saved guide before the guide file
// is checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json/json.h"
#include "core/model_kind.h"

namespace tamberlin {

struct GuideArtifact {
  std::string format;  // "sa3.latents/1" for every guide the engine writes
  std::string asset_id;
  std::filesystem::path file;
  ModelKind model = ModelKind::SmallMusic;
  std::string encoder_id;
  uint64_t sample_count = 0;
  uint64_t latent_count = 0;
  std::string source_name;
  double source_offset = 0;
  float strength = 0;
  friend bool operator==(const GuideArtifact&, const GuideArtifact&) = default;
};

// The ten members in declaration order; fails with "path contains invalid UTF-8
// characters" when "file" is not UTF-8.
Result<json::Value> guide_artifact_to_json(const GuideArtifact& artifact);

// Reads the object form (any key order, unknown keys skipped) or the array form of exactly
// ten values. Forms and types only: any values that fit them are accepted.
Result<GuideArtifact> guide_artifact_from_value(const json::Value& value);

}  // namespace tamberlin
