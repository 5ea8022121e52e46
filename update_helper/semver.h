// Semantic versions (semantic versioning 2.0.0): parsing, canonical text, precedence order
// with build metadata as the last tie-break, and exact equality of all five parts.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update_helper/error.h"

namespace tamberlin::updater {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence of semantic versioning, then build metadata (a version with some ranks above
// the same version without).
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// Strict form: no leading "v", no white space, no leading zeros in numbers.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace tamberlin::updater
