// "--analysis-starters-control": the product's "match" path over the twelve bundled starter
// tracks (".m4a" files), each with the per-window traces, the pooled embedding and its own
// track receipt in a folder named after it, and one "tamberlin.starter-native/1" receipt over
// all twelve in a new, empty output folder.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// Prints one progress line before each starter and returns the starter receipt. A run that
// fails leaves what it wrote: the output folder, finished starter folders, a partly filled one.
Result<json::Value> run_starters_control(const Catalogue& catalogue, const std::filesystem::path& matching_dir,
                                         const std::filesystem::path& starters_dir,
                                         const std::filesystem::path& output_dir);

}  // namespace tamberlin
