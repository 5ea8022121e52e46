// Checks every runtime and model file that a pipeline descriptor pins before the
// render road loads anything, and gives the SHA-256 of a whole file as text.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// Verifies each "files" entry of the kind's descriptor with `verifier`: "models/" paths
// under `models_dir`, other paths under `bundle_dir`, runtime files as this platform
// has them (one with no counterpart here is skipped). The files are hashed at once on the
// work pool; the first failure in the list's order is returned, and the files before it
// stay held, as in a walk that verifies one file after another. Returns the parsed
// descriptor.
Result<json::Value> verify_bundle_manifest(const Catalogue& catalogue, const std::filesystem::path& bundle_dir,
                                           const std::filesystem::path& models_dir, ModelKind kind,
                                           AssetVerifier& verifier);

// The lowercase hexadecimal SHA-256 of the file's bytes.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tamberlin
