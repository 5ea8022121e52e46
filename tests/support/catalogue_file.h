// A catalogue as a JSON file, for the test-only engine build that takes its pins from a
// file named by TAMBERLIN_TEST_CATALOGUE. The shipped engine never reads one.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "engine/catalogue/model.h"

namespace tamberlin::testing {

std::string catalogue_to_json(const Catalogue& catalogue);
Result<Catalogue> catalogue_from_json(const std::string& text);

// Writes the catalogue to `path` and returns the environment entry that names it.
std::string write_catalogue_file(const Catalogue& catalogue, const std::filesystem::path& path);

}  // namespace tamberlin::testing
