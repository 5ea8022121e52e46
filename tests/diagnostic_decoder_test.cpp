/*
 * Tests the derivation and the run of a diagnostic decoder. derive_decoder_diagnostic rewrites a
 * decoder's ONNX protobuf so that three pinned inner tensors become extra graph outputs sized for
 * an admitted latent length. run_decoder_diagnostic runs that model in a CPU session and returns
 * the PCM together with the scaled and noise-applied latents. The numeric checks use models and
 * reference tensors made by a fixture script, which also inspects each derived model itself.
 * Hand-built protobuf bytes cover the varint encoding, field order and every refusal, and a table
 * checks parse_fields and read_varint across all wire types.
 */
#include "engine/preparation/diagnostic_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/controls/decoder_diagnostic.h"
#include "engine/inference/runtime.h"
#include "engine/preparation/protobuf_wire.h"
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

// A command prefix: a subcommand and its arguments are appended, and the result is run through
// std::system.
const std::string& kScript = testing::extdata_models_script();

const fs::path& generated() { return testing::extdata_models(); }

// The sizes must match first. A value fails when it is more than 1e-5 away or is NaN, since the
// negated comparison is then true. Only the first five failures are reported per call.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t reported = 0;
  for (size_t i = 0; i < got.size() && reported < 5; ++i) {
    if (!(std::fabs(got[i] - want[i]) <= 1e-5f)) {
      ADD_FAILURE() << what << " index " << i << ": " << got[i] << " vs " << want[i];
      ++reported;
    }
  }
}

// --- hand-made decoders ----------------------------------------------------------------------

using Bytes = ByteBuffer;
using testing::cat;
using testing::message_field;
using testing::text_field;
using testing::varint_field;

// Fields follow ONNX's NodeProto numbering: 1 is an input, 2 an output name and 4 the op type.
Bytes node(std::string_view output, std::string_view op) {
  return message_field(1, cat({text_field(1, "in"), text_field(2, output), text_field(4, op)}));
}
Bytes output(std::string_view name) { return message_field(12, text_field(1, name)); }
// The three pinned nodes, identified by output name and operator. The refusal rows swap one
// operator or drop them all.
const Bytes kTargets = cat({node("/Cast_6_output_0", "Cast"), node("/Mul_2_output_0", "Mul"), node("/Add_output_0", "Add")});
// ir_version 8 in field 1, the graph in field 7, then a producer name in field 2 after the graph.
Bytes model(const Bytes& graph) { return cat({varint_field(1, 8), message_field(7, graph), text_field(2, "fixture")}); }

// Always named decoder.onnx, so a refused derivation can be checked to leave only this file.
fs::path write_model(const fs::path& dir, const Bytes& bytes) {
  const fs::path path = dir / "decoder.onnx";
  testing::write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Sorted, so the folder contents compare equal regardless of directory order.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- derivation ------------------------------------------------------------------------------

TEST(DiagnosticDecoder, ExposesTheInnerTensorsForEachAdmittedLength) {
  testing::bind_test_runtime();
  const fs::path decoder = generated() / "decoder.onnx";
  const struct {
    uint64_t latent_length;
    // For L = 4 the reference length equals K = 16384. For L = 54, K = 221184 but only 220500
    // frames are compared.
    uint64_t frames;  // the reference's frame count: the padded length or the source's own
  } rows[] = {{4, 16384}, {54, 220500}, {108, 441000}};
  for (const auto& row : rows) {
    const uint64_t L = row.latent_length, K = 4096 * L;
    SCOPED_TRACE("L = " + std::to_string(L));
    // Each latent length gets its own derived file, so the three derivations do not collide.
    const fs::path derived = test_temp_dir("derived") / ("decoder-float-control-" + std::to_string(L) + ".onnx");
    auto made = derive_decoder_diagnostic(decoder, derived, L, CancelFlag());
    ASSERT_TRUE(made) << made.error().to_string();
    const std::string check =
        kScript + "check-diagnostic " + derived.string() + " " + decoder.string() + " " + std::to_string(L);
    // The fixture script inspects the derived model against the original and must exit with 0.
    EXPECT_EQ(std::system(check.c_str()), 0) << check;

    auto session = build_cpu_session(derived.string(), int64_t(L), std::nullopt, {});
    ASSERT_TRUE(session) << session.error().to_string();
    const std::string prefix = "decoder-L" + std::to_string(L) + "-";
    const std::vector<float> latent = read_f32(generated() / (prefix + "latent.f32"));
    auto result = run_decoder_diagnostic(*session, latent, row.frames);
    ASSERT_TRUE(result) << result.error().to_string();

    const std::vector<float> audio = read_f32(generated() / (prefix + "audio.f32"));
    // The reference audio is planar: channel 0 fills [0, K) and channel 1 fills [K, 2K).
    ASSERT_EQ(audio.size(), 2 * K);
    std::vector<float> pcm(audio.begin(), audio.begin() + long(row.frames));
    // Keeps the first frames of each channel. For L = 54 these are indices [0, 220500) and
    // [221184, 441684).
    pcm.insert(pcm.end(), audio.begin() + long(K), audio.begin() + long(K + row.frames));
    expect_close(result->pcm, pcm, "pcm");
    expect_close(result->scaled_latent, read_f32(generated() / (prefix + "scaled.f32")), "scaled latent");
    expect_close(result->noise_applied_latent, read_f32(generated() / (prefix + "noise-applied.f32")),
                 "noise-applied latent");
  }
}

TEST(DiagnosticDecoder, WritesNewFieldsWithMinimalVarints) {
  const fs::path dir = test_temp_dir("encoding");
  // The model's first key is the non-minimal two-byte form of field 1, wire type 0; a node
  // that does not parse is passed over; a value info follows the output.
  const Bytes after = message_field(13, text_field(1, "later"));
  // The graph starts with a node whose body is a single byte that does not parse as fields.
  const Bytes source = cat({Bytes{0x88, 0x00, 0x08},
                            message_field(7, cat({message_field(1, Bytes{0x00}), kTargets, output("pcm"), after}))});
  ASSERT_TRUE(derive_decoder_diagnostic(write_model(dir, source), dir / "derived.onnx", 54, CancelFlag()));
  const std::string derived = read_file_bytes(dir / "derived.onnx");
  // The expected encoding of the added output for /Add_output_0 must appear byte for byte.
  const std::string add_output = std::string("\x62\x24\x0A\x0D/Add_output_0\x12\x13\x0A\x11\x08\x01\x12\x0D\x0A\x02\x08\x01"
                                             "\x0A\x03\x08\x80\x02\x0A\x02\x08\x36",
                                             38);
  const std::string cast_dimension("\x0A\x04\x08\x80\xC0\x0D", 6);  // 4096 x 54 = 221184
  // The first field's key comes out as the single byte 0x08, followed by the unchanged value 8.
  EXPECT_EQ(derived.substr(0, 2), std::string("\x08\x08", 2));
  EXPECT_NE(derived.find(add_output), std::string::npos);
  EXPECT_NE(derived.find(cast_dimension), std::string::npos);

  // The graph keeps its fields in order, with the three outputs where "pcm" stood.
  auto top = parse_fields({reinterpret_cast<const std::uint8_t*>(derived.data()), derived.size()});
  ASSERT_TRUE(top);
  // The rewritten model keeps exactly its two top-level fields, ir_version and the graph.
  ASSERT_EQ(top->size(), 2u);
  // value returns the field's payload, taken as a span of the whole buffer it was parsed from.
  const auto graph_bytes = (*top)[1].value({reinterpret_cast<const std::uint8_t*>(derived.data()), derived.size()});
  auto graph = parse_fields(graph_bytes);
  ASSERT_TRUE(graph);
  std::vector<uint64_t> numbers;
  for (const BufferField& field : *graph) numbers.push_back(field.number);
  // The unparsable node is kept as the first of the four field-1 nodes, ahead of the three
  // targets.
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 1, 1, 1, 12, 12, 12, 13}));
  const Bytes tail(graph_bytes.end() - long(after.size()), graph_bytes.end());
  // The value info after the outputs is carried over unchanged.
  EXPECT_EQ(tail, after);
}

TEST(DiagnosticDecoder, RefusesDecodersItCannotDerive) {
  CancelFlag cancelled;
  cancelled.request_cancel();
  const struct {
    const char* what;
    Bytes source;
    uint64_t latent_length;
    const char* message;
    // Defaults to a flag that is never cancelled. Only the cancellation row overrides it.
    CancelFlag cancel = CancelFlag();
  } rows[] = {
      {"length not admitted", model(cat({kTargets, output("pcm")})), 5, "Unadmitted diagnostic decoder length"},
      {"cancelled", model(cat({kTargets, output("pcm")})), 4, "Model preparation cancelled", cancelled},
      {"scaled latent from another operator",
       model(cat({node("/Cast_6_output_0", "Cast"), node("/Mul_2_output_0", "Sub"), node("/Add_output_0", "Add"),
                  output("pcm")})),
       4, "Pinned decoder diagnostic node absent: /Mul_2_output_0"},
      {"no target nodes", model(output("pcm")), 4, "Pinned decoder diagnostic node absent: /Cast_6_output_0"},
      {"a second output", model(cat({kTargets, output("pcm"), output("pcm_left")})), 4, "Unexpected decoder output"},
      {"an unnamed output", model(cat({kTargets, message_field(12, {})})), 4, "Unexpected decoder output"},
      {"no output", model(kTargets), 4, "Expected one pinned decoder PCM output"},
      {"two pcm outputs", model(cat({kTargets, output("pcm"), output("pcm")})), 4,
       "Expected one pinned decoder PCM output"},
      {"output that does not parse", model(cat({kTargets, message_field(12, Bytes{0x0D, 0x01})})), 4,
       "Truncated fixed32"},
      {"no graph", cat({varint_field(1, 8)}), 4, "Expected one decoder graph"},
      {"two graphs", cat({model(cat({kTargets, output("pcm")})), message_field(7, cat({kTargets, output("pcm")}))}), 4,
       "Expected one decoder graph"},
      {"model cut short", Bytes{0x08, 0x08, 0x3A, 0x05, 0x0A}, 4, "Truncated bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own directory, named by its index in the table.
    const fs::path dir = test_temp_dir(std::string("refusal-") + std::to_string(&row - rows));
    auto made = derive_decoder_diagnostic(write_model(dir, row.source), dir / "derived.onnx", row.latent_length,
                                          row.cancel);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), row.message);
    // A refusal writes nothing, so only the input model remains in the folder.
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"decoder.onnx"}));
  }

  // An unreadable decoder reports its read error before the length is looked at; an existing
  // output is refused after every check has passed and keeps its content.
  const fs::path dir = test_temp_dir("files");
  auto missing = derive_decoder_diagnostic(dir / "absent.onnx", dir / "derived.onnx", 5, CancelFlag());
  ASSERT_FALSE(missing);
  // The text is the operating system's message for errno 2.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  testing::write_file(dir / "derived.onnx", "kept");
  auto existing = derive_decoder_diagnostic(write_model(dir, model(cat({kTargets, output("pcm")}))),
                                            dir / "derived.onnx", 108, CancelFlag());
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().to_string(), "File exists (os error 17)");
  EXPECT_EQ(read_file_bytes(dir / "derived.onnx"), "kept");
}

TEST(DiagnosticDecoder, ParsesEveryWireTypeAndRefusesMalformedBytes) {
  const struct {
    const char* what;
    Bytes bytes;
    // Entries read as value offset, value length, field number, wire type: for example "ab" begins
    // at offset 11, has length 2, and belongs to field 3 with wire type 2.
    std::vector<BufferField> fields;  // when accepted
    const char* message;              // when refused
  } rows[] = {
      {"empty", {}, {}, nullptr},
      {"varint value keeps its own bytes", {0x08, 0x96, 0x01}, {{1, 2, 1, 0}}, nullptr},
      {"fixed64, bytes, fixed32",
       {0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x1A, 0x02, 'a', 'b', 0x25, 1, 2, 3, 4},
       {{1, 8, 2, 1}, {11, 2, 3, 2}, {14, 4, 4, 5}},
       nullptr},
      {"field number 0", {0x00}, {}, "Invalid protobuf key"},
      {"key 7", {0x07, 0x00}, {}, "Invalid protobuf key"},
      {"wire type 6", {0x0E}, {}, "Unsupported protobuf wire type"},
      {"group start", {0x0B}, {}, "Unsupported protobuf wire type"},
      {"group end", {0x0C}, {}, "Unsupported protobuf wire type"},
      {"fixed64 cut short", {0x09, 1, 2, 3}, {}, "Truncated fixed64"},
      {"fixed32 cut short", {0x0D, 1}, {}, "Truncated fixed32"},
      {"bytes cut short", {0x12, 0x05, 'a'}, {}, "Truncated bytes"},
      {"key cut short", {0x80}, {}, "Truncated protobuf"},
      {"varint value missing", {0x08}, {}, "Truncated protobuf"},
      {"length past the 64-bit range", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, {}, "Overflow"},
      {"tenth key byte with its high bit", {0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, {},
       "Invalid protobuf varint"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fields = parse_fields(row.bytes);
    if (row.message) {
      ASSERT_FALSE(fields);
      EXPECT_EQ(fields.error().to_string(), row.message);
    } else {
      ASSERT_TRUE(fields) << fields.error().to_string();
      // Every accepted field must match, including where its value lies within the input.
      EXPECT_EQ(*fields, row.fields);
    }
  }

  // The tenth byte gives bit 63 from its lowest bit alone.
  const struct {
    uint8_t tenth;
    uint64_t value;
  } tenth_bytes[] = {{0x02, ~0ull >> 1}, {0x03, ~0ull}, {0x7E, ~0ull >> 1}};
  for (const auto& row : tenth_bytes) {
    Bytes bytes(9, 0xFF);
    bytes.push_back(row.tenth);
    uint64_t position = 0;
    auto value = read_varint(bytes, position);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, row.value);
    // The tenth byte has its high bit clear, so read_varint stops after exactly ten bytes.
    EXPECT_EQ(position, 10u);
  }
}

// --- the diagnostic run ------------------------------------------------------------------------

TEST(DecoderDiagnosticRun, RefusesOutputsOfTheWrongShapeOrNotFinite) {
  testing::bind_test_runtime();
  const fs::path derived = test_temp_dir("derived") / "decoder-float-control.onnx";
  // Derived for L = 4, the latent length that the reference latent below was made for.
  ASSERT_TRUE(derive_decoder_diagnostic(generated() / "decoder.onnx", derived, 4, CancelFlag()));
  const std::vector<float> latent = read_f32(generated() / "decoder-L4-latent.f32");
  const struct {
    fs::path model;
    uint64_t frames;
    const char* message;
  } rows[] = {
      {generated() / "diag-interleaved.onnx", 16384, "Raw decoder output shape/nonfinite mismatch"},
      {generated() / "diag-nan-beyond-frames.onnx", 16000, "Raw decoder output shape/nonfinite mismatch"},
      {derived, 16385, "Raw decoder output shape/nonfinite mismatch"},
      {generated() / "diag-int32-audio.onnx", 16384, "Tensor is not FLOAT"},
      {generated() / "diag-transposed-latent.onnx", 16384, "Decoder diagnostic latent shape mismatch"},
      {generated() / "diag-nan-latent.onnx", 16384, "Decoder diagnostic latent shape mismatch"},
      {generated() / "diag-two-outputs.onnx", 16384, "Decoder diagnostic output missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model.filename().string() + " with " + std::to_string(row.frames) + " frames");
    // Each model is opened with latent length 4, matching the shared latent input.
    auto session = build_cpu_session(row.model.string(), 4, std::nullopt, {});
    ASSERT_TRUE(session) << session.error().to_string();
    auto result = run_decoder_diagnostic(*session, latent, row.frames);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), row.message);
  }
}

}  // namespace
}  // namespace tamberlin
