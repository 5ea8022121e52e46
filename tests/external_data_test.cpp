/*
 * Exercises run_external_data_conversion, which checks a source model against the DiT pin in a
 * catalogue and then writes a new output folder holding dit.onnx, dit.onnx.data and a
 * conversion.json report that lists each initializer in graph order. Externalized payloads must
 * sit in the data file on 65536-byte boundaries with zero padding and match the source bytes by
 * SHA-256. expect_payloads_in_place checks this, and the helper script's check command checks it
 * again on its own. Sources are either the script-generated DiT, whose converted form must give
 * the same ONNX Runtime output as the original, or protobuf models built by hand to reach each
 * layout and refusal. Refusals are checked both for their message and for what they leave on disk.
 */
#include "engine/preparation/external_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/catalogue/digest.h"
#include "engine/inference/runtime.h"
#include "platform/file_io.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/extdata_models.h"
#include "tests/support/files.h"
#include "tests/support/ort_test_bundle.h"
#include "tests/support/protobuf_builders.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::read_f32;
using testing::read_file_bytes;
using testing::test_temp_dir;

// Command prefix for the helper script; run_check appends "check <converted> <source>" to it.
const std::string& kScript = testing::extdata_models_script();

// Folder of script-generated files: the DiT, its .f32 inputs, the reference velocity and
// expected-conversion.json.
const fs::path& generated() { return testing::extdata_models(); }

// A catalogue whose small-music descriptor pins `dit` as "models/dit.onnx".
Catalogue catalogue_pinning(const std::string& dit, const std::string& path = "models/dit.onnx") {
  // The pin's size and digest follow the contents passed as `dit`. The size and digest rows of the
  // pin test depend on this, by appending one byte or by keeping the length with different bytes.
  const std::string descriptor = testing::descriptor_with(testing::descriptor_entry("runtime/onnxruntime.dll", "x", false) +
                                                          testing::descriptor_entry(path, dit, true));
  Catalogue catalogue;
  // Both descriptor slots hold the same text, so each one carries the same pin.
  catalogue.descriptors = {descriptor, descriptor};
  return catalogue;
}

// Sorted, so comparisons do not depend on the order in which the directory is listed.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps member order, so callers can check the order of report keys as well as their set.
std::vector<std::string> member_keys(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& member : object.members()) keys.push_back(member.key);
  return keys;
}

// A missing or non-numeric member records a failure and returns ~0ull, so a comparison against it
// also fails rather than matching zero.
uint64_t number(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  EXPECT_TRUE(value && value->is_number()) << key;
  return value && value->is_number() ? std::stoull(value->text()) : ~0ull;
}

// A missing or non-string member records a failure and yields an empty string.
std::string text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  EXPECT_TRUE(value && value->is_string()) << key;
  return value && value->is_string() ? value->text() : "";
}

// A missing or non-boolean member records a failure and reads as false.
bool flag(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  EXPECT_TRUE(value && value->is_bool()) << key;
  return value && value->is_bool() && value->as_bool();
}

// A parse failure is recorded and gives an empty object in place of the parsed value.
json::Value read_json(const fs::path& path) {
  auto value = json::parse(read_file_bytes(path));
  EXPECT_TRUE(value) << path;
  return value ? *value : json::Value::object();
}

// The script's nonzero exit status is reported together with the full command line.
void run_check(const fs::path& converted, const fs::path& source) {
  const std::string command = kScript + "check " + converted.string() + " " + source.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Every report entry of an externalized payload points at its bytes in the source and in the
// data file; every byte of the data file outside the payloads is padding of zeros.
void expect_payloads_in_place(const json::Value& report, const std::string& source, const std::string& data) {
  // Marks the data-file bytes claimed by payloads; every unmarked byte must be zero padding.
  std::vector<bool> payload(data.size(), false);
  // End of the previous external payload. Requiring each offset to be at least this value keeps
  // payloads in report order and stops them from overlapping.
  uint64_t previous_end = 0;
  for (const json::Value& entry : report.find("initializers")->items()) {
    if (!flag(entry, "external")) continue;
    const uint64_t offset = number(entry, "offset"), bytes = number(entry, "bytes");
    const uint64_t source_offset = number(entry, "source_offset");
    SCOPED_TRACE(text(entry, "name"));
    // For example, a 100-byte payload at 0 puts the next payload at 65536 or later, so bytes 100
    // through 65535 must be zero.
    EXPECT_EQ(offset % 65536, 0u);
    EXPECT_GE(offset, previous_end);
    ASSERT_LE(offset + bytes, data.size());
    ASSERT_LE(source_offset + bytes, source.size());
    // The same digest over both the data file and the source slice shows the payload was copied
    // without change.
    EXPECT_EQ(sha256_hex(std::string_view(data).substr(offset, bytes)), text(entry, "sha256"));
    EXPECT_EQ(sha256_hex(std::string_view(source).substr(source_offset, bytes)), text(entry, "sha256"));
    // The casts to long are needed for iterator arithmetic on the vector.
    std::fill(payload.begin() + long(offset), payload.begin() + long(offset + bytes), true);
    previous_end = offset + bytes;
  }
  // No padding follows the final payload. With no external payloads previous_end stays 0, so the
  // data file must be empty.
  EXPECT_EQ(previous_end, data.size()) << "nothing follows the last payload";
  // Stops at the first nonzero padding byte, so one bad region yields a single failure.
  for (size_t i = 0; i < data.size(); ++i) {
    if (!payload[i] && data[i] != 0) {
      ADD_FAILURE() << "padding byte " << i << " is not zero";
      break;
    }
  }
}

// --- ONNX Runtime ----------------------------------------------------------------------------

// The DiT's velocity for the script's inputs of latent length 4.
std::vector<float> dit_velocity(const fs::path& model) {
  // Returns an empty vector on any failure, so later size checks fail instead of indexing into
  // missing data.
  auto session = build_cpu_session(model.string(), 4, std::nullopt, {});
  EXPECT_TRUE(session) << session.error().to_string();
  if (!session) return {};
  // Each input is read from the script's dit-<name>.f32 file with the shape listed here.
  const struct {
    const char* name;
    std::vector<int64_t> shape;
  } inputs[] = {{"x", {1, 256, 4}},       {"t", {1}},           {"t5_hidden", {1, 256, 768}},
                {"t5_mask", {1, 256}},    {"seconds_total", {1}}, {"local_add_cond", {1, 257, 4}}};
  std::vector<NamedTensor> tensors;
  for (const auto& input : inputs) {
    auto tensor = named_input_tensor(input.name, input.shape,
                                     read_f32(generated() / (std::string("dit-") + input.name + ".f32")));
    EXPECT_TRUE(tensor) << input.name;
    if (!tensor) return {};
    tensors.push_back(std::move(*tensor));
  }
  auto outputs = run_session(*session, tensors, {"velocity"});
  EXPECT_TRUE(outputs) << outputs.error().to_string();
  if (!outputs) return {};
  // Only the "velocity" output is requested, so it is the first output.
  auto velocity = read_float_tensor((*outputs)[0].get());
  EXPECT_TRUE(velocity);
  return velocity ? velocity->data : std::vector<float>{};
}

// --- hand-made models ----------------------------------------------------------------------------

using Bytes = ByteBuffer;
using testing::cat;
using testing::float_field;
using testing::message_field;
using testing::text_field;
using testing::varint_field;

// Field 9 is the initializer's raw_data, which the refusal rows confirm. Its bytes run seed,
// seed+31, seed+62, wrapping mod 256; for seed 1 that is 1, 32, 63, 94, so payloads made with
// different seeds differ and a misplaced one shows up in the digests.
Bytes raw_data(size_t count, uint8_t seed) {
  Bytes payload(count);
  for (size_t i = 0; i < count; ++i) payload[i] = uint8_t(seed + 31 * i);
  return message_field(9, payload);
}
// A FLOAT initializer of `floats` values named `name` with the given further fields.
Bytes initializer(std::string_view name, uint64_t floats, const Bytes& rest) {
  // Graph field 5 holds each initializer and field 8 its name. The refusal rows show that a varint
  // in field 5, or an initializer with no field 8, is refused.
  return message_field(5, cat({varint_field(1, floats), varint_field(2, 1), text_field(8, name), rest}));
}
// The graph goes in field 7; a model without it is refused with "Expected one ONNX graph".
Bytes model(const Bytes& graph) {
  return cat({varint_field(1, 8), text_field(2, "fixture"), message_field(7, graph),
              message_field(8, cat({text_field(1, ""), varint_field(2, 17)}))});
}
// A single Identity node from x to y. The initializers sit between the graph name and the inputs,
// and no node uses them.
Bytes identity_graph(const Bytes& initializers) {
  const Bytes input = message_field(11, cat({text_field(1, "x"), message_field(2, message_field(1, varint_field(1, 1)))}));
  const Bytes output = message_field(12, cat({text_field(1, "y"), message_field(2, message_field(1, varint_field(1, 1)))}));
  return cat({message_field(1, cat({text_field(1, "x"), text_field(2, "y"), text_field(4, "Identity")})),
              text_field(2, "g"), initializers, input, output});
}

// The fixed file name lets folder_names checks expect exactly "source-dit.onnx" in the test
// folder.
fs::path write_source(const fs::path& dir, const Bytes& bytes) {
  const fs::path path = dir / "source-dit.onnx";
  testing::write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// --- tests -----------------------------------------------------------------------------------

TEST(ExternalDataConversion, ConvertsThePinnedDitAsTheScriptExpects) {
  // The output folder "converted" does not exist yet; the conversion must create it itself.
  const fs::path source = generated() / "dit.onnx";
  const std::string source_bytes = read_file_bytes(source);
  const fs::path out = test_temp_dir("run") / "converted";
  auto report = run_external_data_conversion(catalogue_pinning(source_bytes), source, out, CancelFlag());
  ASSERT_TRUE(report) << report.error().to_string();

  // Exactly three files remain after success; in particular no dit.onnx.data.partial staging file
  // is left.
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"conversion.json", "dit.onnx", "dit.onnx.data"}));
  // The file on disk is the pretty-printed form of the report that was returned.
  EXPECT_EQ(read_file_bytes(out / "conversion.json"), json::to_pretty(*report));
  // Key order is fixed, not just the set of keys.
  EXPECT_EQ(member_keys(*report),
            (std::vector<std::string>{"schema", "source_sha256", "graph_sha256", "data_sha256", "initializer_count",
                                      "payload_bytes", "external_bytes", "alignment", "every_initializer_byte_equal",
                                      "nodes_and_graph_metadata_byte_equal", "graph_non_initializer_sha256",
                                      "initializers"}));
  const std::string graph = read_file_bytes(out / "dit.onnx"), data = read_file_bytes(out / "dit.onnx.data");
  const json::Value expected = read_json(generated() / "expected-conversion.json");
  EXPECT_EQ(text(*report, "schema"), "tamberlin.external-data-control/1");
  // The source digest must agree with the script's expectation and with a fresh hash of the bytes
  // that were read.
  EXPECT_EQ(text(*report, "source_sha256"), text(expected, "source_sha256"));
  EXPECT_EQ(text(*report, "source_sha256"), sha256_hex(source_bytes));
  EXPECT_EQ(text(*report, "graph_sha256"), sha256_hex(graph));
  EXPECT_EQ(text(*report, "data_sha256"), sha256_hex(data));
  // external_bytes counts the whole data file including padding; payload_bytes is compared to the
  // script separately.
  EXPECT_EQ(number(*report, "external_bytes"), data.size());
  for (const char* key : {"initializer_count", "payload_bytes", "external_bytes"}) {
    EXPECT_EQ(number(*report, key), number(expected, key)) << key;
  }
  EXPECT_EQ(text(*report, "graph_non_initializer_sha256"), text(expected, "graph_non_initializer_sha256"));
  EXPECT_EQ(number(*report, "alignment"), 65536u);
  EXPECT_TRUE(flag(*report, "every_initializer_byte_equal"));
  EXPECT_TRUE(flag(*report, "nodes_and_graph_metadata_byte_equal"));

  // Entries are compared by position, so the report must keep the script's initializer order.
  const auto& entries = report->find("initializers")->items();
  const auto& wanted = expected.find("initializers")->items();
  ASSERT_EQ(entries.size(), wanted.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(text(wanted[i], "name"));
    EXPECT_EQ(text(entries[i], "name"), text(wanted[i], "name"));
    EXPECT_EQ(text(entries[i], "metadata_sha256"), text(wanted[i], "metadata_sha256"));
    const bool external = flag(wanted[i], "external");
    EXPECT_EQ(flag(entries[i], "external"), external);
    // Embedded initializers carry only name, external flag and metadata digest, with no offsets.
    if (!external) {
      EXPECT_EQ(member_keys(entries[i]), (std::vector<std::string>{"name", "external", "metadata_sha256"}));
      continue;
    }
    EXPECT_EQ(member_keys(entries[i]), (std::vector<std::string>{"name", "offset", "bytes", "sha256",
                                                                 "metadata_sha256", "external", "source_offset"}));
    // source_offset is not compared to the script; expect_payloads_in_place checks it by digest.
    for (const char* key : {"offset", "bytes"}) EXPECT_EQ(number(entries[i], key), number(wanted[i], key)) << key;
    EXPECT_EQ(text(entries[i], "sha256"), text(wanted[i], "sha256"));
  }
  expect_payloads_in_place(*report, source_bytes, data);
  run_check(out, source);

  // The converted model runs and answers exactly as the source does, which numpy confirms.
  testing::bind_test_runtime();
  // Both models run on the same inputs and must match exactly; the numpy reference only has to
  // agree to within 1e-5.
  const std::vector<float> original = dit_velocity(source);
  const std::vector<float> converted = dit_velocity(out / "dit.onnx");
  const std::vector<float> reference = read_f32(generated() / "dit-velocity.f32");
  ASSERT_EQ(converted.size(), reference.size());
  EXPECT_EQ(converted, original);
  for (size_t i = 0; i < reference.size(); ++i) EXPECT_NEAR(converted[i], reference[i], 1e-5) << i;

  // The folder is new for each conversion: a second one into it is refused and changes nothing.
  auto again = run_external_data_conversion(catalogue_pinning(source_bytes), source, out, CancelFlag());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(read_file_bytes(out / "dit.onnx.data"), data);
}

TEST(ExternalDataConversion, PlacesPayloadsOfEveryFormInGraphOrder) {
  // With no initializers, the data file must be empty. In the mixed row, the typed float_data
  // initializer and the zero-length raw one stay embedded. The checks allow, for example, a at 0,
  // b at 65536, the 65536-byte block exactly filling 131072–196607, and c at 196608, ending the
  // file at 196612.
  const struct {
    const char* what;
    Bytes initializers;
    std::vector<bool> external;
  } rows[] = {
      {"no initializers", {}, {}},
      {"raw, typed, raw, empty raw, a whole block, raw with a doc string",
       cat({initializer("a", 25, raw_data(100, 1)),
            initializer("typed", 2, cat({float_field(4, 1.0f), float_field(4, 2.0f)})),
            initializer("b", 3, raw_data(12, 2)), initializer("empty", 0, raw_data(0, 0)),
            initializer("block", 16384, raw_data(65536, 3)),
            initializer("c", 1, cat({raw_data(4, 4), text_field(12, "a doc string after the payload")}))}),
       {true, false, true, false, true, true}},
  };
  // Each row gets its own folder, named by its index, so outputs never collide.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dir = test_temp_dir(std::string("layout-") + std::to_string(&row - rows));
    const Bytes bytes = model(identity_graph(row.initializers));
    const fs::path source = write_source(dir, bytes);
    const std::string source_bytes(bytes.begin(), bytes.end());
    auto report = run_external_data_conversion(catalogue_pinning(source_bytes), source, dir / "out", CancelFlag());
    ASSERT_TRUE(report) << report.error().to_string();
    const auto& entries = report->find("initializers")->items();
    ASSERT_EQ(entries.size(), row.external.size());
    // Only external entries count toward payload_bytes; embedded data and padding do not.
    uint64_t payload = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(flag(entries[i], "external"), row.external[i]) << i;
      if (row.external[i]) payload += number(entries[i], "bytes");
    }
    EXPECT_EQ(number(*report, "initializer_count"), entries.size());
    EXPECT_EQ(number(*report, "payload_bytes"), payload);
    const std::string data = read_file_bytes(dir / "out" / "dit.onnx.data");
    EXPECT_EQ(number(*report, "external_bytes"), data.size());
    expect_payloads_in_place(*report, source_bytes, data);
    run_check(dir / "out", source);
  }
}

TEST(ExternalDataConversion, RefusalsKeepWhatTheConversionWrote) {
  // Initializer fields with a name but no data, combined below with field 13 to form an
  // external_data reference.
  const Bytes named = cat({varint_field(1, 1), varint_field(2, 1), text_field(8, "w")});
  // As the first external payload, its 200000 bytes land at offset 0, which is why those rows
  // expect a staging file of exactly that size.
  const Bytes big = initializer("big", 50000, raw_data(200000, 5));  // written before a later refusal
  // Rows with no staging file fail while parsing, before the folder exists. Rows staged at 0 are
  // refused at the first initializer, after the folder and an empty staging file are made.
  const struct {
    const char* what;
    Bytes source;
    const char* message;
    // The size of the data staging file left in the output folder; none when the refusal
    // came before the folder was made.
    std::optional<uint64_t> staged;
  } rows[] = {
      {"no graph", cat({varint_field(1, 8)}), "Expected one ONNX graph", std::nullopt},
      {"graph cut short", [] { Bytes b = model(identity_graph({})); b.pop_back(); return b; }(),
       "Truncated protobuf field", std::nullopt},
      {"initializer as a varint", model(identity_graph(varint_field(5, 3))), "Initializer wire type", 0},
      {"external_data present", model(identity_graph(cat({big, message_field(5, cat({named, message_field(13, text_field(1, "location"))}))}))),
       "Source must contain embedded initializers", 200000},
      {"data_location before any name", model(identity_graph(message_field(5, cat({raw_data(4, 0), varint_field(14, 1)})))),
       "Source must contain embedded initializers", 0},
      {"no name", model(identity_graph(message_field(5, cat({varint_field(2, 1), raw_data(4, 0)})))), "Initializer name", 0},
      {"name not UTF-8", model(identity_graph(message_field(5, cat({text_field(8, "\xC3\x28"), raw_data(4, 0)})))),
       "Text is not valid UTF-8", 0},
      {"one name twice", model(identity_graph(cat({big, initializer("big", 1, raw_data(4, 0))}))),
       "Duplicate initializer name", 200000},
      {"two raw_data fields", model(identity_graph(cat({big, initializer("w", 1, cat({raw_data(4, 0), raw_data(4, 1)}))}))),
       "Duplicate raw_data", 200000},
      {"raw_data as a varint", model(identity_graph(cat({big, initializer("w", 1, varint_field(9, 7))}))),
       "Raw tensor wire type", 200000},
  };
  // Each row gets its own folder, named by its index.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dir = test_temp_dir(std::string("refusal-") + std::to_string(&row - rows));
    const fs::path source = write_source(dir, row.source);
    const Catalogue pinned = catalogue_pinning(std::string(row.source.begin(), row.source.end()));
    auto report = run_external_data_conversion(pinned, source, dir / "out", CancelFlag());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), row.message);
    // When no folder was made, the test folder still holds only the source.
    if (!row.staged) {
      EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"source-dit.onnx"}));
      continue;
    }
    // Only the staging file is left: no graph, no renamed data file and no report.
    EXPECT_EQ(folder_names(dir / "out"), (std::vector<std::string>{"dit.onnx.data.partial"}));
    EXPECT_EQ(fs::file_size(dir / "out" / "dit.onnx.data.partial"), *row.staged);
    // A second run into the same folder fails at the folder's creation and changes nothing.
    auto again = run_external_data_conversion(pinned, source, dir / "out", CancelFlag());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "File exists (os error 17)");
    EXPECT_EQ(folder_names(dir / "out"), (std::vector<std::string>{"dit.onnx.data.partial"}));
    EXPECT_EQ(fs::file_size(dir / "out" / "dit.onnx.data.partial"), *row.staged);
  }
}

TEST(ExternalDataConversion, PinCheckComesFirstAndTheFolderMustBeNew) {
  const fs::path dir = test_temp_dir("pins");
  const Bytes bytes = model(identity_graph(initializer("w", 4, raw_data(16, 9))));
  const std::string good(bytes.begin(), bytes.end());
  const fs::path source = write_source(dir, bytes);
  // A flag that is already cancelled is honoured only once the pin checks pass, since that row's
  // catalogue matches.
  CancelFlag cancelled;
  cancelled.request_cancel();
  // Every row must fail before the output folder is created, which the folder check in the loop
  // confirms. Size and digest mismatches name the canonical source path, and a missing parent
  // fails with error 2.
  const struct {
    const char* what;
    Catalogue catalogue;
    fs::path out;
    CancelFlag cancel;
    std::string message;
  } rows[] = {
      {"no pinned DiT", catalogue_pinning(good, "models/decoder.onnx"), dir / "out", CancelFlag(), "Pinned DiT"},
      {"another size", catalogue_pinning(good + "x"), dir / "out", CancelFlag(),
       "Asset size mismatch: " + fs::canonical(source).string()},
      {"another digest", catalogue_pinning(std::string(good.size(), 'x')), dir / "out", CancelFlag(),
       "Asset SHA-256 mismatch: " + fs::canonical(source).string()},
      {"cancelled", catalogue_pinning(good), dir / "out", cancelled, "Model preparation cancelled"},
      {"parent missing", catalogue_pinning(good), dir / "missing" / "out", CancelFlag(),
       "No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto report = run_external_data_conversion(row.catalogue, source, row.out, row.cancel);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), row.message);
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"source-dit.onnx"}));
  }

  // An existing folder is refused and keeps what it holds.
  testing::write_file(dir / "out" / "keep.txt", "mine");
  auto report = run_external_data_conversion(catalogue_pinning(good), source, dir / "out", CancelFlag());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(folder_names(dir / "out"), (std::vector<std::string>{"keep.txt"}));

  // The pinned entry is the first one named exactly "dit.onnx".
  const std::vector<PackFile> files{{"models/dit.onnx", 1, "a", ""}, {"dit.onnx", 2, "b", ""}, {"dit.onnx", 3, "c", ""}};
  ASSERT_TRUE(find_pinned_dit(files));
  EXPECT_EQ(find_pinned_dit(files)->bytes, 2u);
  EXPECT_FALSE(find_pinned_dit({files[0]}));
}

}  // namespace
}  // namespace tamberlin
