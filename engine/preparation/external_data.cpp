/*
 * Moves the non-empty raw_data payloads of an ONNX model's initializers into a separate data file,
 * each payload at a 64 KiB-aligned offset. It also writes a graph file whose rewritten
 * initializers point to those payloads through external_data entries. externalize_initializers
 * drives the work: write_initializer and copy_payload fill the data staging file and gather the
 * graph bytes in a Writing. The model is then reassembled around that graph, and verify_staging
 * reads both staging files back against the source. Only after that are the files renamed and a
 * JSON report written. Source and staged initializers are matched by position, so writing must
 * keep the source order.
 */
#include "engine/preparation/external_data.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "core/utf8.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/catalogue/digest.h"
#include "engine/preparation/conversion_plan.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Every externalized payload starts at a multiple of this value, which the report also records as
// alignment.
constexpr uint64_t kAlignment = 65536;
// Largest single read-and-write step while streaming a payload; cancellation is checked between
// steps.
constexpr uint64_t kCopyBlock = 65536;
// Names used until verification passes; the files are renamed to their final names afterwards.
constexpr std::string_view kDataStaging = "dit.onnx.data.partial";
constexpr std::string_view kGraphStaging = "dit.onnx.partial";

// ONNX numbers: ModelProto.graph, GraphProto.initializer, TensorProto name, raw_data,
// external_data and data_location.
constexpr uint64_t kGraph = 7;
constexpr uint64_t kInitializer = 5;
constexpr uint64_t kTensorName = 8;
constexpr uint64_t kRawData = 9;
constexpr uint64_t kExternalData = 13;
constexpr uint64_t kDataLocation = 14;

// Returns the first field with the number, in scan order; any later repeats are ignored.
std::optional<ProtoField> first_field(const std::vector<ProtoField>& fields, uint64_t number) {
  for (const ProtoField& field : fields) {
    if (field.number == number) return field;
  }
  return std::nullopt;
}

std::vector<ProtoField> fields_numbered(const std::vector<ProtoField>& fields, uint64_t number) {
  std::vector<ProtoField> found;
  for (const ProtoField& field : fields) {
    if (field.number == number) found.push_back(field);
  }
  return found;
}

// Reads from the key to the end of the value, so appending the result re-creates the field byte
// for byte.
Result<ByteBuffer> whole_field(WireReader& file, const ProtoField& field) {
  return read_bounded_bytes(file, field.header_start, field.value_end);
}

// Returns the value bytes of a field, rejected unless they are valid UTF-8.
Result<std::string> utf8_value(WireReader& file, const ProtoField& field) {
  auto bytes = read_bounded_bytes(file, field.value_start, field.value_end);
  if (!bytes) return fail(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return fail("Text is not valid UTF-8");
  return text;
}

void append(ByteBuffer& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Appends one external_data entry to a tensor: a nested message with the key as field 1 and the
// value as field 2.
void append_string_entry(ByteBuffer& tensor, std::string_view key, std::string_view value) {
  ByteBuffer entry;
  put_bytes_field(1, 2, key, entry);
  put_bytes_field(2, 2, value, entry);
  put_bytes_field(kExternalData, 2, entry, tensor);
}

// --- writing ----------------------------------------------------------------------------

struct Writing {
  WireReader& source;
  PlanOutput& data;
  const CancelFlag& cancel;
  // Graph fields in source order, with initializers either rewritten or copied whole.
  ByteBuffer graph;
  // One entry per initializer, in the order the initializers were written; verification indexes
  // into this list.
  std::vector<ConvertedInitializer> entries;
  // Names seen so far; inserting a name that is already present fails the conversion.
  std::set<std::string> names;
};

// Streams the payload to the data file at the next aligned offset, hashing it on the way.
Result<std::string> copy_payload(Writing& w, const ProtoField& raw) {
  // Pads with zeros up to the next multiple of kAlignment. For example, at position 70000 the
  // remainder is 4464, so 61072 zero bytes are written and the payload starts at 131072.
  if (w.data.position() % kAlignment != 0) {
    const ByteBuffer padding(kAlignment - w.data.position() % kAlignment, 0);
    if (auto ok = w.data.write(padding); !ok) return fail(std::move(ok.error()));
  }
  Sha256 hash;
  // The buffer is the smaller of the payload and the block. The caller passes only non-empty
  // payloads, so the buffer is never empty.
  ByteBuffer block(std::min(raw.value_end - raw.value_start, kCopyBlock));
  w.source.seek(raw.value_start);
  for (uint64_t remaining = raw.value_end - raw.value_start; remaining > 0;) {
    if (auto ok = check_preparation_cancelled(w.cancel); !ok) return fail(std::move(ok.error()));
    const std::span<std::uint8_t> chunk(block.data(), std::min(remaining, kCopyBlock));
    if (auto ok = w.source.read_exact(chunk); !ok) return fail(std::move(ok.error()));
    if (auto ok = w.data.write(chunk); !ok) return fail(std::move(ok.error()));
    // Only the payload bytes are hashed, never the padding, so the digest describes the payload
    // alone.
    hash.update(chunk);
    remaining -= chunk.size();
  }
  return hash.finish_hex();
}

// Scans one TensorProto and refuses a tensor that already has external_data or data_location.
// Fails on a non-UTF-8 or repeated name, or on more than one raw_data. Records the name and a
// metadata digest, then either copies the tensor whole or streams its payload out and appends a
// rewritten tensor to the graph.
Result<void> write_initializer(Writing& w, const ProtoField& initializer) {
  if (initializer.wire_type != 2) return fail("Initializer wire type");
  auto tensor = scan_fields(w.source, initializer.value_start, initializer.value_end);
  if (!tensor) return fail(std::move(tensor.error()));
  for (const ProtoField& field : *tensor) {
    if (field.number == kExternalData || field.number == kDataLocation) {
      return fail("Source must contain embedded initializers");
    }
  }
  const std::optional<ProtoField> name_field = first_field(*tensor, kTensorName);
  if (!name_field) return fail("Initializer name");
  auto name = utf8_value(w.source, *name_field);
  if (!name) return fail(std::move(name.error()));
  if (!w.names.insert(*name).second) return fail("Duplicate initializer name");
  const std::vector<ProtoField> raw = fields_numbered(*tensor, kRawData);
  if (raw.size() > 1) return fail("Duplicate raw_data");
  auto metadata = tensor_metadata_bytes(w.source, *tensor);
  if (!metadata) return fail(std::move(metadata.error()));

  Sha256 metadata_hash;
  metadata_hash.update(*metadata);
  ConvertedInitializer entry;
  entry.name = std::move(*name);
  entry.metadata_sha256 = metadata_hash.finish_hex();
  // A missing or empty raw_data keeps the tensor in the graph byte for byte, and verification
  // later compares such tensors as whole fields.
  if (raw.empty() || raw[0].value_end == raw[0].value_start) {
    auto whole = whole_field(w.source, initializer);
    if (!whole) return fail(std::move(whole.error()));
    append(w.graph, *whole);
    w.entries.push_back(std::move(entry));
    return {};
  }
  if (raw[0].wire_type != 2) return fail("Raw tensor wire type");
  auto digest = copy_payload(w, raw[0]);
  if (!digest) return fail(std::move(digest.error()));
  entry.external = true;
  entry.bytes = raw[0].value_end - raw[0].value_start;
  // copy_payload pads before writing, so the payload ends at the current position; subtracting its
  // length gives its aligned start.
  entry.offset = w.data.position() - entry.bytes;
  entry.sha256 = std::move(*digest);
  entry.source_offset = raw[0].value_start;

  // The rewritten tensor holds the metadata fields in source order, then the location, offset and
  // length entries, then data_location 1, which ONNX reads as EXTERNAL. raw_data is dropped.
  ByteBuffer rewritten = std::move(*metadata);
  append_string_entry(rewritten, "location", kConvertedDataFile);
  append_string_entry(rewritten, "offset", std::to_string(entry.offset));
  append_string_entry(rewritten, "length", std::to_string(entry.bytes));
  put_varint_field(kDataLocation, 1, rewritten);
  put_bytes_field(kInitializer, 2, rewritten, w.graph);
  w.entries.push_back(std::move(entry));
  return {};
}

// Creates the file new, failing if it already exists, then writes all bytes, syncs and closes.
Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto file = platform::FileHandle::create_new(path);
  if (!file) return fail(std::move(file.error()));
  if (auto ok = file->write_all(bytes); !ok) return ok;
  if (auto ok = file->sync(); !ok) return ok;
  return file->close();
}

// --- verification -------------------------------------------------------------------------

// The external_data entries of a tensor as a key-to-value map (a later key wins).
Result<std::map<std::string, std::string>> external_entries(WireReader& file, const std::vector<ProtoField>& tensor) {
  std::map<std::string, std::string> entries;
  // Each entry needs a key in field 1 and a value in field 2, and both must be UTF-8; assigning
  // into the map lets a repeated key overwrite the earlier one.
  for (const ProtoField& field : fields_numbered(tensor, kExternalData)) {
    auto pair = scan_fields(file, field.value_start, field.value_end);
    if (!pair) return fail(std::move(pair.error()));
    const std::optional<ProtoField> key_field = first_field(*pair, 1);
    if (!key_field) return fail("External key");
    const std::optional<ProtoField> value_field = first_field(*pair, 2);
    if (!value_field) return fail("External value");
    auto key = utf8_value(file, *key_field);
    if (!key) return fail(std::move(key.error()));
    auto value = utf8_value(file, *value_field);
    if (!value) return fail(std::move(value.error()));
    entries[std::move(*key)] = std::move(*value);
  }
  return entries;
}

// Checks a staged tensor that the writer externalized. No raw_data may remain, the location,
// offset and length must equal the recorded entry, data_location must be 1, and the data file
// bytes at the offset must equal the source payload.
Result<void> verify_external(WireReader& source, WireReader& staged, WireReader& data,
                             const std::vector<ProtoField>& tensor, const ConvertedInitializer& entry,
                             const CancelFlag& cancel) {
  if (first_field(tensor, kRawData)) return fail("Raw data remained embedded");
  auto references = external_entries(staged, tensor);
  if (!references) return fail(std::move(references.error()));
  const auto matches = [&](const std::string& key, const std::string& expected) {
    const auto found = references->find(key);
    return found != references->end() && found->second == expected;
  };
  if (!matches("location", std::string(kConvertedDataFile)) || !matches("offset", std::to_string(entry.offset)) ||
      !matches("length", std::to_string(entry.bytes))) {
    return fail("External reference mismatch");
  }
  const std::optional<ProtoField> location = first_field(tensor, kDataLocation);
  if (!location) return fail("data_location");
  staged.seek(location->value_start);
  // The varint read is bounded by the field's value end, so it cannot run into the next field.
  auto value = read_file_varint(staged, location->value_end);
  if (!value) return fail(std::move(value.error()));
  if (*value != 1) return fail("Not EXTERNAL");
  // Both readers are positioned first, because compare_byte_streams reads from their current
  // positions.
  source.seek(entry.source_offset);
  data.seek(entry.offset);
  return compare_byte_streams(source, data, entry.bytes, cancel);
}

// Reads the staging files back against the source; returns the externalized byte total and
// the digest of the source graph without its initializers.
struct VerifiedTotals {
  uint64_t payload_bytes = 0;
  std::string graph_non_initializer_sha256;
};

// Compares the files in this order: top-level model fields except the graph, graph fields except
// initializers, initializer counts, then each initializer pair by index. Metadata must match for
// every pair. Externalized pairs go through verify_external and their byte counts are summed; the
// others must be identical as whole fields.
Result<VerifiedTotals> verify_staging(WireReader& source, const ModelLayout& source_layout, const fs::path& folder,
                                      const std::vector<ConvertedInitializer>& entries, const CancelFlag& cancel) {
  auto staged = WireReader::open(folder / kGraphStaging);
  if (!staged) return fail(std::move(staged.error()));
  auto staged_layout = locate_graph(*staged);
  if (!staged_layout) return fail(std::move(staged_layout.error()));

  auto source_model = hash_fields_except(source, source_layout.top_level, kGraph);
  if (!source_model) return fail(std::move(source_model.error()));
  auto staged_model = hash_fields_except(*staged, staged_layout->top_level, kGraph);
  if (!staged_model) return fail(std::move(staged_model.error()));
  // The writer copied these fields whole and re-encoded only the graph, so their digests must
  // agree.
  if (*source_model != *staged_model) return fail("Model metadata changed");

  VerifiedTotals totals;
  auto source_graph = hash_fields_except(source, source_layout.graph_fields, kInitializer);
  if (!source_graph) return fail(std::move(source_graph.error()));
  auto staged_graph = hash_fields_except(*staged, staged_layout->graph_fields, kInitializer);
  if (!staged_graph) return fail(std::move(staged_graph.error()));
  if (*source_graph != *staged_graph) return fail("Nodes or graph metadata changed");
  totals.graph_non_initializer_sha256 = std::move(*source_graph);

  const std::vector<ProtoField> source_inits = fields_numbered(source_layout.graph_fields, kInitializer);
  const std::vector<ProtoField> staged_inits = fields_numbered(staged_layout->graph_fields, kInitializer);
  // The source, the staged graph and the write record must all hold the same number of
  // initializers before they are matched by index.
  if (source_inits.size() != staged_inits.size() || source_inits.size() != entries.size()) {
    return fail("Initializer count changed");
  }
  auto data = WireReader::open(folder / kDataStaging);
  if (!data) return fail(std::move(data.error()));

  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto ok = check_preparation_cancelled(cancel); !ok) return fail(std::move(ok.error()));
    auto source_tensor = scan_fields(source, source_inits[i].value_start, source_inits[i].value_end);
    if (!source_tensor) return fail(std::move(source_tensor.error()));
    auto staged_tensor = scan_fields(*staged, staged_inits[i].value_start, staged_inits[i].value_end);
    if (!staged_tensor) return fail(std::move(staged_tensor.error()));
    auto source_metadata = tensor_metadata_bytes(source, *source_tensor);
    if (!source_metadata) return fail(std::move(source_metadata.error()));
    auto staged_metadata = tensor_metadata_bytes(*staged, *staged_tensor);
    if (!staged_metadata) return fail(std::move(staged_metadata.error()));
    if (*source_metadata != *staged_metadata) return fail("Initializer metadata changed");

    if (entries[i].external) {
      if (auto ok = verify_external(source, *staged, *data, *staged_tensor, entries[i], cancel); !ok) {
        return fail(std::move(ok.error()));
      }
      totals.payload_bytes += entries[i].bytes;
    } else {
      auto source_whole = whole_field(source, source_inits[i]);
      if (!source_whole) return fail(std::move(source_whole.error()));
      auto staged_whole = whole_field(*staged, staged_inits[i]);
      if (!staged_whole) return fail(std::move(staged_whole.error()));
      if (*source_whole != *staged_whole) return fail("Typed initializer changed");
    }
  }
  return totals;
}

// Typed entries carry only the name, external false and the metadata digest; offsets and payload
// digests exist only for externalized entries.
json::Value initializer_value(const ConvertedInitializer& entry) {
  json::Value value = json::Value::object();
  value.push_member("name", json::Value::string(entry.name));
  if (!entry.external) {
    value.push_member("external", json::Value::boolean(false));
    value.push_member("metadata_sha256", json::Value::string(entry.metadata_sha256));
    return value;
  }
  value.push_member("offset", json::Value::unsigned_integer(entry.offset));
  value.push_member("bytes", json::Value::unsigned_integer(entry.bytes));
  value.push_member("sha256", json::Value::string(entry.sha256));
  value.push_member("metadata_sha256", json::Value::string(entry.metadata_sha256));
  value.push_member("external", json::Value::boolean(true));
  value.push_member("source_offset", json::Value::unsigned_integer(entry.source_offset));
  return value;
}

}  // namespace

json::Value conversion_report_value(const ConversionReport& report) {
  json::Value value = json::Value::object();
  value.push_member("schema", json::Value::string(std::string(kConversionReportSchema)));
  value.push_member("source_sha256", json::Value::string(report.source_sha256));
  value.push_member("graph_sha256", json::Value::string(report.graph_sha256));
  value.push_member("data_sha256", json::Value::string(report.data_sha256));
  value.push_member("initializer_count", json::Value::unsigned_integer(report.initializers.size()));
  value.push_member("payload_bytes", json::Value::unsigned_integer(report.payload_bytes));
  value.push_member("external_bytes", json::Value::unsigned_integer(report.external_bytes));
  // external_bytes is the size of the data file, padding included, while payload_bytes sums only
  // the payloads. For example, payloads of 10 and 20 bytes give payload_bytes 30 and
  // external_bytes 65556, because the second payload starts at 65536.
  value.push_member("alignment", json::Value::unsigned_integer(kAlignment));
  // A report exists only once every check below has passed.
  value.push_member("every_initializer_byte_equal", json::Value::boolean(true));
  value.push_member("nodes_and_graph_metadata_byte_equal", json::Value::boolean(true));
  value.push_member("graph_non_initializer_sha256", json::Value::string(report.graph_non_initializer_sha256));
  json::Value initializers = json::Value::array();
  for (const ConvertedInitializer& entry : report.initializers) initializers.push(initializer_value(entry));
  value.push_member("initializers", std::move(initializers));
  return value;
}

// Returns the first installed file whose path equals the converted graph's name.
std::optional<PackFile> find_pinned_dit(const std::vector<PackFile>& files) {
  for (const PackFile& file : files) {
    if (file.path == kConvertedGraphFile) return file;
  }
  return std::nullopt;
}

// Hashes whole fields in order, skipping every field with the excluded number. Two files give
// equal digests when their remaining fields are byte-identical and in the same order.
Result<std::string> hash_fields_except(WireReader& file, const std::vector<ProtoField>& fields, uint64_t excluded) {
  Sha256 hash;
  for (const ProtoField& field : fields) {
    if (field.number == excluded) continue;
    auto bytes = whole_field(file, field);
    if (!bytes) return fail(std::move(bytes.error()));
    hash.update(*bytes);
  }
  return hash.finish_hex();
}

// Collects a tensor's fields other than raw_data, external_data and data_location, as whole fields
// in order. It is used both to build rewritten tensors and to compare source with staged tensors,
// so both sides see the same bytes.
Result<ByteBuffer> tensor_metadata_bytes(WireReader& file, const std::vector<ProtoField>& tensor_fields) {
  ByteBuffer metadata;
  for (const ProtoField& field : tensor_fields) {
    if (field.number == kRawData || field.number == kExternalData || field.number == kDataLocation) continue;
    auto bytes = whole_field(file, field);
    if (!bytes) return fail(std::move(bytes.error()));
    append(metadata, *bytes);
  }
  return metadata;
}

Result<ConversionReport> externalize_initializers(const fs::path& source_path, const fs::path& folder,
                                                  const CancelFlag& cancel) {
  // Writing: the data file grows payload by payload while the graph is put together.
  if (auto ok = check_preparation_cancelled(cancel); !ok) return fail(std::move(ok.error()));
  auto source = WireReader::open(source_path);
  if (!source) return fail(std::move(source.error()));
  auto layout = locate_graph(*source);
  if (!layout) return fail(std::move(layout.error()));
  // Nothing written from here on is removed when a later step fails: the folder keeps what
  // the conversion got to, and a second run into it fails right here.
  if (auto ok = platform::create_new_directory(folder); !ok) return fail(std::move(ok.error()));

  std::vector<ConvertedInitializer> entries;
  ByteBuffer graph;
  {
    auto data_file = platform::FileHandle::create_new(folder / kDataStaging);
    if (!data_file) return fail(std::move(data_file.error()));
    PlanOutput data(std::move(*data_file));
    Writing writing{.source = *source, .data = data, .cancel = cancel, .graph = {}, .entries = {}, .names = {}};
    for (const ProtoField& field : layout->graph_fields) {
      if (auto ok = check_preparation_cancelled(cancel); !ok) return fail(std::move(ok.error()));
      if (field.number == kInitializer) {
        if (auto ok = write_initializer(writing, field); !ok) return fail(std::move(ok.error()));
        continue;
      }
      auto whole = whole_field(*source, field);
      if (!whole) return fail(std::move(whole.error()));
      append(writing.graph, *whole);
    }
    if (auto ok = data.finish(); !ok) return fail(std::move(ok.error()));
    entries = std::move(writing.entries);
    graph = std::move(writing.graph);
  }
  // Top-level fields are copied whole, except the graph, which is re-encoded with the new graph
  // bytes at its original place.
  ByteBuffer model;
  for (const ProtoField& field : layout->top_level) {
    if (field == layout->graph) {
      put_bytes_field(kGraph, 2, graph, model);
      continue;
    }
    auto whole = whole_field(*source, field);
    if (!whole) return fail(std::move(whole.error()));
    append(model, *whole);
  }
  // The graph and model buffers are released before verification reads the files back.
  graph = {};
  if (auto ok = write_new_file(folder / kGraphStaging, model); !ok) return fail(std::move(ok.error()));
  model = {};

  // Verification: both staging files read back against the source.
  auto totals = verify_staging(*source, *layout, folder, entries, cancel);
  if (!totals) return fail(std::move(totals.error()));
  if (auto ok = check_preparation_cancelled(cancel); !ok) return fail(std::move(ok.error()));
  const fs::path data_path = folder / kConvertedDataFile;
  const fs::path graph_path = folder / kConvertedGraphFile;
  // The data file is renamed before the graph, so a graph under its final name appears only after
  // its data file is in place.
  if (auto ok = platform::rename_replace(folder / kDataStaging, data_path); !ok) return fail(std::move(ok.error()));
  if (auto ok = platform::rename_replace(folder / kGraphStaging, graph_path); !ok) return fail(std::move(ok.error()));

  // Report.
  ConversionReport report;
  report.payload_bytes = totals->payload_bytes;
  report.graph_non_initializer_sha256 = std::move(totals->graph_non_initializer_sha256);
  report.initializers = std::move(entries);
  // Digests of the source and of the two final files, each computed by reading the file again from
  // disk.
  for (auto [path, digest] : {std::pair{&source_path, &report.source_sha256}, std::pair{&graph_path, &report.graph_sha256},
                              std::pair{&data_path, &report.data_sha256}}) {
    auto hex = sha256_file_hex(*path);
    if (!hex) return fail(std::move(hex.error()));
    *digest = std::move(*hex);
  }
  auto data_file = platform::FileHandle::open_read(data_path);
  if (!data_file) return fail(std::move(data_file.error()));
  auto data_size = data_file->size();
  if (!data_size) return fail(std::move(data_size.error()));
  report.external_bytes = *data_size;
  const std::string text = json::to_pretty(conversion_report_value(report));
  if (auto ok = platform::write_file_replacing(folder / kConversionReportFile,
                                               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !ok) {
    return fail(std::move(ok.error()));
  }
  return report;
}

Result<json::Value> run_external_data_conversion(const Catalogue& catalogue, const fs::path& source,
                                                 const fs::path& output_dir, const CancelFlag& cancel) {
  auto files = pipeline_installed_files(catalogue, ModelKind::SmallMusic);
  if (!files) return fail(std::move(files.error()));
  const std::optional<PackFile> pinned = find_pinned_dit(*files);
  if (!pinned) return fail("Pinned DiT");
  // The verifier holds the source unchanged until the conversion has returned.
  AssetVerifier verifier = new_asset_verifier();
  // The lambda gives a single exit, so release_verified_assets runs whether verification or
  // conversion fails or succeeds.
  Result<ConversionReport> report = [&]() -> Result<ConversionReport> {
    if (auto ok = verify_asset(verifier, source, pinned->bytes, pinned->sha256, cancel); !ok) {
      return fail(std::move(ok.error()));
    }
    return externalize_initializers(source, output_dir, cancel);
  }();
  release_verified_assets(verifier);
  if (!report) return fail(std::move(report.error()));
  return conversion_report_value(*report);
}

}  // namespace tamberlin
