/*
 * Tests the streaming ONNX preparation path: prepare_onnx_file turns a source model into a
 * prepared model and, when the flags ask for it, a companion .data file. The tests check the
 * output bytes, the external offsets and the results in ONNX Runtime. Hand-made protobuf messages
 * are built from field builders, written to fresh temp folders, prepared, and compared byte for
 * byte with the expected encoding. Lower-level tests call plan_tensor and write_plan directly
 * through a PreparationContext and PlanOutput to pin exact encodings. Generated models come from a
 * Python script that runs once per suite, and a second script checks each prepared model and lists
 * its external (offset, length) pairs.
 */
#include "engine/preparation/streaming_conversion.h"

#include <gtest/gtest.h>

#include "engine/inference/runtime.h"
#include "tests/support/files.h"
#include "tests/support/ort_test_bundle.h"
#include "tests/support/protobuf_builders.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tamberlin {
namespace {

using tamberlin::testing::folder_names;
using tamberlin::testing::read_f32;

namespace fs = std::filesystem;

// The generated-model tests shell out to this absolute interpreter path, so they need python3
// installed there.
const std::string kPython = "/usr/bin/python3";
// Fixture scripts are located through the compile-time TAMBERLIN_SOURCE_DIR, not through the
// working directory.
const std::string kFixtures = std::string(TAMBERLIN_SOURCE_DIR) + "/tests/fixtures/";

fs::path fresh_dir(const std::string& name) { return tamberlin::testing::test_temp_dir(name); }

// Reads the whole file as bytes with a stream iterator; the empty second iterator stands for
// end-of-stream.
ByteBuffer read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

// Truncates any existing file, so a reused name never keeps stale trailing bytes.
void write_file(const fs::path& path, const ByteBuffer& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// --- protobuf bytes for hand-made models ---------------------------------------------------

using testing::cat;
using testing::message_field;
using testing::text_field;
using testing::varint_field;


// Wraps a payload as field 9 with wire type 2, the tensor raw_data slot that the refusal rows
// below probe.
ByteBuffer raw_field(const ByteBuffer& payload) {
  ByteBuffer out;
  put_bytes_field(9, 2, payload, out);
  return out;
}
// Wraps a graph body into a model: two header fields, then the graph as field 7. The "two graphs"
// row appends a second field 7 to this.
ByteBuffer model_bytes(const ByteBuffer& graph_body) {
  return cat({varint_field(1, 8), message_field(8, varint_field(2, 17)), message_field(7, graph_body)});
}
// Builds a graph node (field 1) with one input, output "y" and the op type in field 4. The noise
// rewrite keys on the op "RandomNormalLike".
ByteBuffer node(std::string_view op, std::string_view input = "x") {
  return message_field(1, cat({text_field(1, input), text_field(2, "y"), text_field(4, op)}));
}
// Builds an initializer (graph field 5) named "w" with one dimension of 2 and dtype 10, the FP16
// code the tests widen to 1. `extra` supplies the payload or the malformed field under test.
ByteBuffer fp16_initializer(const ByteBuffer& extra) {
  return message_field(5, cat({varint_field(1, 2), varint_field(2, 10), text_field(8, "w"), extra}));
}

// --- ONNX Runtime, through the engine's own binding and sessions ---------------------------------

struct OrtInput {
  // The name is passed to the session as given, so it must outlive the ort_run call.
  const char* name;
  std::vector<int64_t> shape;
  // Row-major values, moved into the tensor; their count must equal the product of `shape`.
  std::vector<float> values;
};

// Runs the model on F32 inputs in a plain CPU session and returns its output `output_name`.
Result<std::vector<float>> ort_run(const fs::path& model, std::vector<OrtInput> inputs, const char* output_name) {
  // Binds the runtime before any session is built; each call repeats this step.
  testing::bind_test_runtime();
  auto session = build_default_cpu_session(model.string());
  if (!session) return fail(session.error());
  // Each input is moved into a named tensor. The first failure returns its error and the model is
  // never run.
  std::vector<NamedTensor> tensors;
  for (OrtInput& input : inputs) {
    auto tensor = named_input_tensor(input.name, input.shape, std::move(input.values));
    if (!tensor) return fail(tensor.error());
    tensors.push_back(std::move(*tensor));
  }
  auto outputs = run_session(*session, tensors, {output_name});
  if (!outputs) return fail(outputs.error());
  // Reads only the first output, which is the single name requested.
  auto output = read_float_tensor(outputs->front().get());
  if (!output) return fail(output.error());
  return std::move(output->data);
}

// Fails at once on a length mismatch, then checks each element within 1e-5 scaled by max(1,
// |want|). For example, want 0.3 allows 1e-5 and want 250 allows 2.5e-3.
void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, std::fabs(want[i]))) << "index " << i;
  }
}

// kDitFlags moves every initializer to the data file. kMediumDecoderFlags leaves externalize_all
// off, and kNoiseFlags only rewrites the noise node.
const PreparationFlags kDitFlags{.convert_fp16 = true, .write_external_data = true, .externalize_all = true};
const PreparationFlags kMediumDecoderFlags{.convert_fp16 = true, .write_external_data = true};
const PreparationFlags kNoiseFlags{.rewrite_decoder_noise = true};

// --- tests ---------------------------------------------------------------------------------------

class GeneratedModels : public ::testing::Test {
 protected:
  // Generates the fixture models and their F32 reference tensors once for the whole suite, into
  // one shared folder; a non-zero exit fails the setup.
  static void SetUpTestSuite() {
    models_ = fresh_dir("generated");
    const std::string command = kPython + " " + kFixtures + "make_prep_models.py " + models_.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Runs the python3-onnx checks; returns the printed (offset, length) pairs.
  static std::vector<std::pair<uint64_t, uint64_t>> python_check(const fs::path& prepared, const fs::path& source,
                                                                  uint64_t alignment) {
    // The checker's stdout goes to a listing file beside the prepared model. The listing is read
    // as whitespace-separated offset/length pairs until the stream fails, so a failed script
    // yields only the pairs it printed.
    const fs::path listing = prepared.string() + ".external.txt";
    const std::string command = kPython + " " + kFixtures + "check_prepared_model.py " + prepared.string() + " " +
                                source.string() + " " + std::to_string(alignment) + " > " + listing.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(listing);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    uint64_t offset = 0, length = 0;
    while (in >> offset >> length) pairs.emplace_back(offset, length);
    return pairs;
  }
  // Shared by every test in the suite; tests copy from it before preparing, so the generated files
  // stay untouched.
  static inline fs::path models_;
};

TEST_F(GeneratedModels, FP16GraphsRunInOnnxRuntimeWithFP32Results) {
  // Worked sums for the rows. With 64 KiB alignment the 256-byte weight sits at 0, the bias at
  // 65536 and the 4-byte tensor at 131072, so the data file holds 131076 bytes. Packed, the
  // listing ends at 288 + 32 = 320.
  const struct {
    const char* name;
    PreparationFlags flags;
    uint64_t alignment;
    // (offset, length) of the external initializers. Both FP16 initializers are widened
    // (weight 8x8: 256 bytes, bias 8: 32 bytes). With every raw initializer moved, the FP32
    // raw offset follows, 64 KiB-aligned, and the FP16 Constant tensor is widened in place;
    // packed, the Constant's 32 bytes come first and the FP32 tensors stay in the graph.
    std::vector<std::pair<uint64_t, uint64_t>> initializer_payloads;
  } rows[] = {{"dit", kDitFlags, 65536, {{0, 256}, {65536, 32}, {131072, 4}}},
              {"medium", kMediumDecoderFlags, 0, {{32, 256}, {288, 32}}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = fresh_dir(std::string("run-") + row.name);
    // Each row copies the source into its own folder, so folder_names sees exactly the source, the
    // model and the data file.
    fs::copy_file(models_ / "source-dit.onnx", dir / "source-dit.onnx");
    auto prepared = prepare_onnx_file(dir / "source-dit.onnx", dir / "dit.onnx", row.flags, CancelFlag());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"dit.onnx", "dit.onnx.data", "source-dit.onnx"}));

    const auto external = python_check(dir / "dit.onnx", dir / "source-dit.onnx", row.alignment);
    EXPECT_EQ(external, row.initializer_payloads);
    const uint64_t data_size = fs::file_size(dir / "dit.onnx.data");
    // The last listed payload must end exactly at the end of the data file, with no trailing
    // padding.
    EXPECT_EQ(data_size, external.back().first + external.back().second);

    // Runs the prepared model on the generated inputs; matching dit_y.f32 shows the conversion
    // kept the results.
    auto y = ort_run(dir / "dit.onnx",
                     {{"x", {1, 5, 8}, read_f32(models_ / "dit_x.f32")}, {"t", {1}, read_f32(models_ / "dit_t.f32")}},
                     "y");
    ASSERT_TRUE(y) << y.error().to_string();
    expect_close(*y, read_f32(models_ / "dit_y.f32"));
  }
}

TEST_F(GeneratedModels, DecoderNoiseNodeBecomesAnInput) {
  const fs::path dir = fresh_dir("noise");
  fs::copy_file(models_ / "source-decoder.onnx", dir / "source-decoder.onnx");
  ASSERT_TRUE(prepare_onnx_file(dir / "source-decoder.onnx", dir / "decoder.onnx", kNoiseFlags, CancelFlag()));
  // No data file appears here, because kNoiseFlags does not write external data.
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"decoder.onnx", "source-decoder.onnx"}));
  // Only the script's exit status matters here; the returned listing is ignored.
  python_check(dir / "decoder.onnx", dir / "source-decoder.onnx", 0);
  // The input is inserted after "latent": 39 more bytes, and the node's attributes are gone.
  const std::string bytes = [&] {
    const ByteBuffer b = read_file(dir / "decoder.onnx");
    return std::string(b.begin(), b.end());
  }();
  // The last occurrences of the three names must appear in the order latent, decoder_noise, audio.
  EXPECT_LT(bytes.rfind("latent"), bytes.rfind("decoder_noise"));
  EXPECT_LT(bytes.rfind("decoder_noise"), bytes.rfind("audio"));
  // The RandomNormalLike op string must be gone from the prepared file entirely.
  EXPECT_EQ(bytes.find("RandomNormalLike"), std::string::npos);

  // decoder_noise is fed from a fixture file, so the run is deterministic and can be compared with
  // decoder_y.f32.
  auto audio = ort_run(dir / "decoder.onnx",
                       {{"latent", {1, 256, 3}, read_f32(models_ / "decoder_latent.f32")},
                        {"decoder_noise", {1, 256, 3}, read_f32(models_ / "decoder_noise.f32")}},
                       "audio");
  ASSERT_TRUE(audio) << audio.error().to_string();
  expect_close(*audio, read_f32(models_ / "decoder_y.f32"));
}

// Pins the exact bytes of one externalized FP16 tensor, and of the decoder_noise value_info
// message.
TEST(StreamingConversion, NewEncodingsAreExact) {
  ByteBuffer value_info;
  const fs::path dir = fresh_dir("encodings");
  const fs::path source_path = dir / "source.bin";
  // A DiT initializer: dims 1024 x 1024, FLOAT16, a 15-byte name and an 8-byte payload.
  const ByteBuffer payload{1, 2, 3, 4, 5, 6, 7, 8};
  // The two varint field-1 entries give dims 1024 x 1024, and field 2 gives dtype 10.
  const ByteBuffer tensor = cat({varint_field(1, 1024), varint_field(1, 1024), varint_field(2, 10),
                                 text_field(8, "blocks.0.weight"), raw_field(payload)});
  write_file(source_path, tensor);
  auto source = WireReader::open(source_path);
  // The data file already holds 65000 bytes before planning, so the new payload must be aligned
  // past them.
  PlanOutput data(*platform::FileHandle::create_new(dir / "dit.onnx.data"));
  ASSERT_TRUE(data.write(ByteBuffer(65000, 0xEE)));
  PreparationContext context{.source = *source,
                             .data_file = &data,
                             .location = "dit.onnx.data",
                             .external_payloads = {},
                             .cancel = {},
                             .decoder_noise_nodes = 0,
                             .convert_fp16 = true,
                             .rewrite_decoder_noise = false,
                             .externalize_all = true};
  // Plans the tensor that spans source bytes 0 to tensor.size().
  auto plan = plan_tensor(context, 0, tensor.size(), true);
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_TRUE(data.finish());

  PlanOutput model(*platform::FileHandle::create_new(dir / "tensor.bin"));
  // The plan is wrapped as field 5, so the output reads as an initializer entry.
  ASSERT_TRUE(write_plan(*source, model, PlanNode::message(5, std::move(*plan)), CancelFlag()));
  ASSERT_TRUE(model.finish());
  // Expected rewrite: dtype 10 becomes 1, raw_data is replaced by location, offset and length
  // entries in field 13, and field 14 is set to 1. The offset 65000 rounds up to 65536, and the 8
  // FP16 bytes widen to 16.
  const ByteBuffer expected = message_field(
      5, cat({varint_field(1, 1024), varint_field(1, 1024), varint_field(2, 1), text_field(8, "blocks.0.weight"),
              message_field(13, cat({text_field(1, "location"), text_field(2, "dit.onnx.data")})),
              message_field(13, cat({text_field(1, "offset"), text_field(2, "65536")})),
              message_field(13, cat({text_field(1, "length"), text_field(2, "16")})), varint_field(14, 1)}));
  EXPECT_EQ(read_file(dir / "tensor.bin"), expected);
  const ByteBuffer data_bytes = read_file(dir / "dit.onnx.data");
  ASSERT_EQ(data_bytes.size(), 65536u + 16u);
  // The gap between the old 65000 bytes and the aligned offset must be zero-filled.
  EXPECT_TRUE(std::all_of(data_bytes.begin() + 65000, data_bytes.begin() + 65536, [](uint8_t b) { return b == 0; }));
  // Each externalized payload is recorded in the context, with its offset and whether it was
  // widened.
  ASSERT_EQ(context.external_payloads.size(), 1u);
  EXPECT_EQ(context.external_payloads[0].offset, 65536u);
  EXPECT_TRUE(context.external_payloads[0].widened);

  PlanOutput noise(*platform::FileHandle::create_new(dir / "noise.bin"));
  // Compares the encoding with fixed bytes, so any change to this message's layout fails here.
  ASSERT_TRUE(write_plan(*source, noise, decoder_noise_value_info(), CancelFlag()));
  ASSERT_TRUE(noise.finish());
  const ByteBuffer noise_expected{0x5A, 0x25, 0x0A, 0x0D, 'd', 'e', 'c', 'o', 'd', 'e', 'r', '_', 'n', 'o', 'i',
                                  's',  'e',  0x12, 0x14, 0x0A, 0x12, 0x08, 0x01, 0x12, 0x0E, 0x0A, 0x02, 0x08, 0x01,
                                  0x0A, 0x03, 0x08, 0x80, 0x02, 0x0A, 0x03, 0x12, 0x01, 'L'};
  EXPECT_EQ(read_file(dir / "noise.bin"), noise_expected);
}

TEST(StreamingConversion, RefusesMalformedSources) {
  // The good graph holds one Identity node and an FP16 initializer with a 4-byte payload; each row
  // below breaks exactly one thing.
  const ByteBuffer good_graph = cat({node("Identity"), fp16_initializer(raw_field({0, 0x3C, 0, 0xC0}))});
  const ByteBuffer good = model_bytes(good_graph);
  // A protobuf key is (field << 3) | wire type, so 0x0B is field 1 with group wire type 3, and
  // 0x0E is field 1 with wire type 6. {0x0A, 0x10, 0x22} declares a 16-byte field 1 but supplies
  // one byte, and 0x80 is a varint byte whose continuation bit leads nowhere.
  const struct {
    const char* what;
    ByteBuffer bytes;
    PreparationFlags flags;
    const char* message;
  } rows[] = {
      {"file cut short", ByteBuffer(good.begin(), good.end() - 1), kDitFlags, "Truncated protobuf field"},
      {"key cut at the end", cat({good, {0x80}}), kDitFlags, "Truncated protobuf"},
      {"group wire type", cat({good, {0x0B}}), kDitFlags, "Unsupported protobuf wire type"},
      {"wire type 6 in a tensor", model_bytes(fp16_initializer(cat({raw_field({0, 0}), ByteBuffer{0x0E}}))), kDitFlags,
       "Unsupported protobuf wire type"},
      {"node longer than its graph", model_bytes(ByteBuffer{0x0A, 0x10, 0x22}), kDitFlags, "Truncated protobuf field"},
      {"odd FP16 payload", model_bytes(fp16_initializer(raw_field({0, 0x3C, 0}))), kDitFlags, "FP16 payload byte count"},
      {"FP16 in int32_data", model_bytes(fp16_initializer(varint_field(5, 15360))), kDitFlags, "FP16/raw tensor missing"},
      {"raw_data as a varint", model_bytes(fp16_initializer(varint_field(9, 1))), kDitFlags, "Tensor raw_data wire type"},
      {"external tensor", model_bytes(fp16_initializer(varint_field(14, 1))), kDitFlags,
       "Preparation source must have embedded tensors"},
      {"tensor without dtype", model_bytes(message_field(5, raw_field({0, 0}))), kDitFlags, "Tensor dtype"},
      {"node without op", model_bytes(message_field(1, text_field(1, "x"))), kDitFlags, "Node op"},
      {"op of 4097 bytes", model_bytes(node(std::string(4097, 'A'))), kDitFlags, "Unbounded ONNX metadata string"},
      {"two graphs", cat({good, message_field(7, good_graph)}), kDitFlags, "Expected one ONNX graph"},
      {"no noise node", good, kNoiseFlags, "Expected one decoder noise node"},
      {"two noise nodes", model_bytes(cat({node("RandomNormalLike"), node("RandomNormalLike")})), kNoiseFlags,
       "Expected one decoder noise node"},
  };
  // For every row, a refused run must return the exact message and leave only the source in the
  // folder, so no staging or output file may survive.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dir = fresh_dir("refused");
    write_file(dir / "source.onnx", row.bytes);
    auto result = prepare_onnx_file(dir / "source.onnx", dir / "model.onnx", row.flags, CancelFlag());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), row.message);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"source.onnx"});
  }
  // The same good source goes through, and an op type of exactly 4096 bytes is accepted.
  const fs::path dir = fresh_dir("accepted");
  write_file(dir / "source.onnx", good);
  EXPECT_TRUE(prepare_onnx_file(dir / "source.onnx", dir / "model.onnx", kDitFlags, CancelFlag()));
  // 4096 bytes is the boundary: the 4097-byte op in the rows above is refused.
  write_file(dir / "long-op.onnx", model_bytes(node(std::string(4096, 'A'))));
  EXPECT_TRUE(prepare_onnx_file(dir / "long-op.onnx", dir / "long.onnx", kDitFlags, CancelFlag()));
}

TEST(StreamingConversion, ChangesOnlyWhatTheFlagsSelect) {
  // A Cast to FLOAT16, a Cast to INT32 and an attribute "to" on another operator; an FP16 input;
  // a value_info (field 13) serialized before the node; an FP16 attribute tensor.
  auto attribute = [](std::string_view name, uint64_t value) {
    // Builds an integer attribute (type field 20 set to 2) with its value in field 3, the form
    // Cast's "to" takes.
    return message_field(5, cat({text_field(1, name), varint_field(3, value), varint_field(20, 2)}));
  };
  auto op_node = [](std::string_view op, const ByteBuffer& attributes) {
    return message_field(1, cat({text_field(1, "x"), text_field(2, "y"), text_field(4, op), attributes}));
  };
  // A graph input (field 11) named x, with element type 10 and an empty shape.
  const ByteBuffer fp16_input = message_field(
      11, cat({text_field(1, "x"), message_field(2, message_field(1, cat({varint_field(1, 10),
                                                                            message_field(2, ByteBuffer{})})))}));
  // A Constant whose "value" attribute holds a two-byte FP16 tensor.
  const ByteBuffer constant = op_node(
      "Constant", message_field(5, cat({text_field(1, "value"),
                                        message_field(5, cat({varint_field(2, 10), raw_field({0, 0x3C})}))})));
  // The value_info "late" comes first in the source, so the noise rewrite has to move it.
  const ByteBuffer graph = cat({message_field(13, text_field(1, "late")), op_node("Cast", attribute("to", 10)),
                                op_node("Cast", attribute("to", 6)), op_node("Other", attribute("to", 10)), constant,
                                fp16_input, node("RandomNormalLike")});
  const fs::path dir = fresh_dir("selective");
  write_file(dir / "source.onnx", model_bytes(graph));
  const ByteBuffer source = read_file(dir / "source.onnx");

  // Noise rewrite only: the value_info moves behind the new input, nothing else changes.
  ASSERT_TRUE(prepare_onnx_file(dir / "source.onnx", dir / "noise.onnx", kNoiseFlags, CancelFlag()));
  // The RandomNormalLike node is replaced in place by an Identity node that reads decoder_noise
  // into the same output y.
  const ByteBuffer noise_node = message_field(1, cat({text_field(1, "decoder_noise"), text_field(2, "y"),
                                                      text_field(4, "Identity")}));
  ByteBuffer noise_value_info;
  {
    // Encodes decoder_noise_value_info through write_plan, so the expectation uses the same bytes
    // the encodings test pins.
    auto probe = WireReader::open(dir / "source.onnx");
    PlanOutput out(*platform::FileHandle::create_new(dir / "vi.bin"));
    ASSERT_TRUE(write_plan(*probe, out, decoder_noise_value_info(), CancelFlag()));
    ASSERT_TRUE(out.finish());
    noise_value_info = read_file(dir / "vi.bin");
  }
  // The new input and value_info follow fp16_input, and "late" moves after them; every other field
  // keeps its order.
  const ByteBuffer expected_noise = model_bytes(
      cat({op_node("Cast", attribute("to", 10)), op_node("Cast", attribute("to", 6)), op_node("Other", attribute("to", 10)),
           constant, fp16_input, noise_node, noise_value_info, message_field(13, text_field(1, "late"))}));
  EXPECT_EQ(read_file(dir / "noise.onnx"), expected_noise);

  // FP16 conversion without a data file: Cast targets, the input type and the attribute tensor widen.
  ASSERT_TRUE(prepare_onnx_file(dir / "source.onnx", dir / "wide.onnx", {.convert_fp16 = true}, CancelFlag()));
  // Only the element type changes, from 10 to 1.
  const ByteBuffer fp32_input = message_field(
      11, cat({text_field(1, "x"), message_field(2, message_field(1, cat({varint_field(1, 1),
                                                                            message_field(2, ByteBuffer{})})))}));
  // The payload header is rebuilt with length 4, and the two FP16 bytes become four FP32 bytes.
  const ByteBuffer wide_constant = op_node(
      "Constant",
      message_field(5, cat({text_field(1, "value"),
                            message_field(5, cat({varint_field(2, 1), field_header(9, 4), ByteBuffer{0, 0, 0x80, 0x3F}}))})));
  // Only the Cast to 10 becomes 1. The Cast to 6 and the "to" on Other stay as they are, and field
  // order, including "late", is unchanged.
  const ByteBuffer expected_wide = model_bytes(
      cat({message_field(13, text_field(1, "late")), op_node("Cast", attribute("to", 1)),
           op_node("Cast", attribute("to", 6)), op_node("Other", attribute("to", 10)), wide_constant, fp32_input,
           node("RandomNormalLike")}));
  EXPECT_EQ(read_file(dir / "wide.onnx"), expected_wide);

  // No flags: a byte-for-byte copy.
  ASSERT_TRUE(prepare_onnx_file(dir / "source.onnx", dir / "copy.onnx", {}, CancelFlag()));
  // With no flags set, the output must equal the source byte for byte.
  EXPECT_EQ(read_file(dir / "copy.onnx"), source);
}

TEST(StreamingConversion, StagingAndOverwriteRules) {
  const fs::path dir = fresh_dir("staging");
  const ByteBuffer model = model_bytes(cat({node("Identity"), fp16_initializer(raw_field({0, 0x3C}))}));
  write_file(dir / "source.onnx", model);
  // An output path equal to the source path is refused.
  EXPECT_EQ(prepare_onnx_file(dir / "source.onnx", dir / "source.onnx", kDitFlags, CancelFlag()).error().to_string(),
            "Preparation must not overwrite source");
  write_file(dir / "dit.onnx.data", model);
  // The run is also refused when the source has the output's companion data name: dit.onnx.data
  // for dit.onnx.
  EXPECT_EQ(prepare_onnx_file(dir / "dit.onnx.data", dir / "dit.onnx", kDitFlags, CancelFlag()).error().to_string(),
            "Preparation must not overwrite source");

  // The data file name is checked after the source is read and the stale staging files are cleared.
  const fs::path odd_name = dir / "odd\xFF.onnx";
  // With a missing source the error differs, which shows the source is read before the name check
  // runs.
  EXPECT_NE(prepare_onnx_file(dir / "missing.onnx", odd_name, kDitFlags, CancelFlag()).error().to_string(),
            "Data filename UTF8");
  // A folder at the staging name is refused before the name check runs.
  fs::create_directory(dir / "odd\xFF.onnx.preparing");
  EXPECT_EQ(prepare_onnx_file(dir / "source.onnx", odd_name, kDitFlags, CancelFlag()).error().to_string(),
            "Unsafe preparation output");
  fs::remove(dir / "odd\xFF.onnx.preparing");
  EXPECT_EQ(prepare_onnx_file(dir / "source.onnx", odd_name, kDitFlags, CancelFlag()).error().to_string(),
            "Data filename UTF8");
  // None of these refusals leave any files behind.
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"dit.onnx.data", "source.onnx"}));

  // Stale staging files are replaced; a folder or a link at a staging name is refused.
  write_file(dir / "dit.onnx.preparing", {1, 2, 3});
  write_file(dir / "dit.onnx.data.preparing", {1, 2, 3});
  ASSERT_TRUE(prepare_onnx_file(dir / "source.onnx", dir / "dit.onnx", kDitFlags, CancelFlag()));
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"dit.onnx", "dit.onnx.data", "source.onnx"}));
  fs::create_directory(dir / "dit.onnx.preparing");
  EXPECT_EQ(prepare_onnx_file(dir / "source.onnx", dir / "dit.onnx", kDitFlags, CancelFlag()).error().to_string(),
            "Unsafe preparation output");
  fs::remove(dir / "dit.onnx.preparing");
  // A symlink at the data staging name is refused, and the next check confirms nothing was created
  // at its target.
  fs::create_symlink(dir / "elsewhere", dir / "dit.onnx.data.preparing");
  EXPECT_EQ(prepare_onnx_file(dir / "source.onnx", dir / "dit.onnx", kDitFlags, CancelFlag()).error().to_string(),
            "Unsafe preparation output");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(StreamingConversion, CancelMidwayLeavesNoStagingFile) {
  // One 64 MiB FP16 initializer, written in pieces.
  const fs::path dir = fresh_dir("cancel");
  // 64 MiB of FP16 raw data, declared as payload/2 elements by the single dim.
  const uint64_t payload = 64ull << 20;
  const ByteBuffer tensor_head = cat({varint_field(1, payload / 2), varint_field(2, 10), text_field(8, "big"),
                                      field_header(9, payload)});
  // Lengths are computed by hand, so the headers can be written before the payload is streamed.
  const ByteBuffer graph_head = field_header(5, tensor_head.size() + payload);
  {
    std::ofstream out(dir / "source.onnx", std::ios::binary);
    const ByteBuffer head = cat({varint_field(1, 8), field_header(7, graph_head.size() + tensor_head.size() + payload),
                                 graph_head, tensor_head});
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // 64 blocks of 1 MiB fill the payload exactly.
    const std::string block(1 << 20, '\x3c');
    for (uint64_t i = 0; i < payload / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  CancelFlag cancel;
  // The watcher polls every 50 µs for the data staging file and then cancels, so the cancel lands
  // mid-conversion. After 20 s it cancels anyway, so the join cannot hang.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "dit.onnx.data.preparing") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    cancel.request_cancel();
  });
  auto result = prepare_onnx_file(dir / "source.onnx", dir / "dit.onnx", kDitFlags, cancel);
  watcher.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Model preparation cancelled");
  // Cancelling removes the staging files, leaving only the source.
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{"source.onnx"});

  // A flag set before the run stops it before anything is created.
  EXPECT_EQ(prepare_onnx_file(dir / "source.onnx", dir / "dit.onnx", kDitFlags, cancel).error().to_string(),
            "Model preparation cancelled");
  // The flag is never reset, so the second run starts cancelled and again creates nothing.
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{"source.onnx"});
}

}  // namespace
}  // namespace tamberlin
