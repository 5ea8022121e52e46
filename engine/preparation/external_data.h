// The external-data conversion of the pinned DiT: the verified source model, whose weights
// are all embedded, rewritten in a new folder as "dit.onnx" with every raw payload moved to
// "dit.onnx.data" (64 KiB-aligned), read back and proven unchanged, and the report
// "conversion.json" that pins both files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/model.h"
#include "engine/preparation/protobuf_wire.h"

namespace tamberlin {

inline constexpr std::string_view kConversionReportSchema = "tamberlin.external-data-control/1";
inline constexpr std::string_view kConversionReportFile = "conversion.json";
inline constexpr std::string_view kConvertedGraphFile = "dit.onnx";
inline constexpr std::string_view kConvertedDataFile = "dit.onnx.data";

// One initializer of the source graph. An externalized one had a non-empty raw_data, now
// stored at `offset` in the data file; every other one is carried over byte for byte and
// only `name`, `external` and `metadata_sha256` apply.
struct ConvertedInitializer {
  std::string name;
  bool external = false;
  uint64_t offset = 0;
  uint64_t bytes = 0;
  std::string sha256;           // of the payload
  std::string metadata_sha256;  // of every tensor field but raw_data and the external-data fields
  uint64_t source_offset = 0;   // of the raw_data value in the source file
};

// "conversion.json": what was converted and the digests of the published files.
struct ConversionReport {
  std::string source_sha256;
  std::string graph_sha256;
  std::string data_sha256;
  uint64_t payload_bytes = 0;   // the externalized payloads, padding excluded
  uint64_t external_bytes = 0;  // size of the published data file
  std::string graph_non_initializer_sha256;
  std::vector<ConvertedInitializer> initializers;  // in graph order
};

// The report as written, members in their fixed order.
json::Value conversion_report_value(const ConversionReport& report);

// Checks the source against the small-music descriptor's pinned "dit.onnx" (size and
// SHA-256, held unchanged for the whole run), then converts it into `output_dir`, which
// must not exist yet. Returns the report written to "conversion.json". A failed run keeps
// what it wrote: the staging files before the renames, "dit.onnx" and "dit.onnx.data"
// without "conversion.json" after them; a second run into that folder fails at its creation.
Result<json::Value> run_external_data_conversion(const Catalogue& catalogue, const std::filesystem::path& source,
                                                 const std::filesystem::path& output_dir, const CancelFlag& cancel);

// The conversion without the pin check.
Result<ConversionReport> externalize_initializers(const std::filesystem::path& source,
                                                  const std::filesystem::path& output_dir, const CancelFlag& cancel);

// The first entry whose path is exactly "dit.onnx".
std::optional<PackFile> find_pinned_dit(const std::vector<PackFile>& files);

// SHA-256 of the whole bytes of every listed field numbered other than `excluded`, in order.
Result<std::string> hash_fields_except(WireReader& file, const std::vector<ProtoField>& fields, uint64_t excluded);

// The whole bytes of a tensor's fields other than raw_data (9), external_data (13) and
// data_location (14), in file order.
Result<ByteBuffer> tensor_metadata_bytes(WireReader& file, const std::vector<ProtoField>& tensor_fields);

}  // namespace tamberlin
