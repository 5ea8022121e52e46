// The external-data conversion of the pinned DiT: the verified source model rewritten in a
// new folder as "dit.onnx" with its weights in "dit.onnx.data", and the report
// "conversion.json" that pins both.
#pragma once

#include <filesystem>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// Returns the conversion report, whose "graph_sha256" and "data_sha256" name the written
// files' digests.
Result<json::Value> run_external_data_conversion(const Catalogue& catalogue, const std::filesystem::path& source,
                                                 const std::filesystem::path& output_dir, const CancelFlag& cancel);

}  // namespace tamberlin
