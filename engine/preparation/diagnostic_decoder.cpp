/*
 * Builds a diagnostic copy of a decoder ONNX model in memory. The whole file is parsed into
 * top-level fields. Every field except the graph is re-encoded unchanged, and the single graph is
 * rebuilt by derive_graph. derive_graph first checks that each diagnostic tensor has a producing
 * node, then replaces the one graph output named "pcm" with three FLOAT outputs sized from the
 * latent length. Parsed fields are only offsets into the read buffer, so that buffer must stay
 * alive while they are used. The output file is created only after every check has passed.
 */
#include "engine/preparation/diagnostic_decoder.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/preparation/protobuf_wire.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

using Bytes = std::span<const std::uint8_t>;

// ONNX numbers: ModelProto.graph; GraphProto node and output; NodeProto output and op_type;
// ValueInfoProto name.
constexpr uint64_t kGraph = 7;
constexpr uint64_t kNode = 1;
constexpr uint64_t kGraphOutput = 12;
constexpr uint64_t kNodeOutput = 2;
constexpr uint64_t kOpType = 4;
constexpr uint64_t kValueName = 1;
// ONNX TensorProto data type code for FLOAT, written as the elem_type of each new output.
constexpr uint64_t kFloat = 1;
constexpr uint64_t kSamplesPerFrame = 4096;
constexpr uint64_t kLatentChannels = 256;
constexpr std::string_view kPcmOutput = "pcm";

// Only these three latent lengths are accepted; any other length fails before any parsing is done.
bool admitted_length(uint64_t latent_length) {
  return latent_length == 4 || latent_length == 54 || latent_length == 108;
}

// The two-range std::equal also compares lengths, so a prefix or a longer value never matches.
bool equals(Bytes bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

// Rebuilds a field from its number, wire type and value bytes in the parsed buffer, which is how
// unchanged fields are carried into the output.
void reencode(const BufferField& field, Bytes buffer, ByteBuffer& out) {
  put_bytes_field(field.number, field.wire_type, field.value(buffer), out);
}

// Returns true when the node has some output equal to the target name and an op_type equal to the
// target's. The two matches may come from any of its fields, in any order.
bool node_produces(Bytes node, const DiagnosticOutput& target) {
  auto fields = parse_fields(node);
  if (!fields) return false;  // a node that does not parse is passed over
  bool output = false, op = false;
  for (const BufferField& field : *fields) {
    if (field.number == kNodeOutput && equals(field.value(node), target.name)) output = true;
    if (field.number == kOpType && equals(field.value(node), target.op_type)) op = true;
  }
  return output && op;
}

// The graph output field of one FLOAT tensor of three fixed dimensions.
void put_float_output(std::string_view name, const std::array<uint64_t, 3>& dims, ByteBuffer& out) {
  // The message is built from the inside out, using ONNX numbers: dim_value 1 inside each
  // Dimension, dim 1 of TensorShapeProto, elem_type 1 and shape 2 of the tensor type, tensor_type
  // 1 of TypeProto, and name 1 and type 2 of ValueInfoProto.
  ByteBuffer shape;
  for (uint64_t dim : dims) {
    ByteBuffer dimension;
    put_varint_field(1, dim, dimension);
    put_bytes_field(1, 2, dimension, shape);
  }
  ByteBuffer tensor_type;
  put_varint_field(1, kFloat, tensor_type);
  put_bytes_field(2, 2, shape, tensor_type);
  ByteBuffer type;
  put_bytes_field(1, 2, tensor_type, type);
  ByteBuffer value_info;
  put_bytes_field(1, 2, name, value_info);
  put_bytes_field(2, 2, type, value_info);
  put_bytes_field(kGraphOutput, 2, value_info, out);
}

Result<ByteBuffer> derive_graph(Bytes graph, uint64_t latent_length) {
  auto fields = parse_fields(graph);
  if (!fields) return fail(std::move(fields.error()));
  // Every diagnostic tensor must have a producer among the graph's node fields before anything is
  // built. A missing producer fails with that tensor's name.
  for (const DiagnosticOutput& target : kDiagnosticOutputs) {
    const bool present = std::any_of(fields->begin(), fields->end(), [&](const BufferField& field) {
      return field.number == kNode && node_produces(field.value(graph), target);
    });
    if (!present) return fail("Pinned decoder diagnostic node absent: " + std::string(target.name));
  }

  ByteBuffer out;
  out.reserve(graph.size());
  unsigned pcm_outputs = 0;
  // Fields keep their order, so the three new outputs appear where the pcm output stood.
  for (const BufferField& field : *fields) {
    if (field.number != kGraphOutput) {
      reencode(field, graph, out);
      continue;
    }
    const Bytes output = field.value(graph);
    auto output_fields = parse_fields(output);
    if (!output_fields) return fail(std::move(output_fields.error()));
    const auto name = std::find_if(output_fields->begin(), output_fields->end(),
                                   [](const BufferField& f) { return f.number == kValueName; });
    // Any graph output other than pcm fails. Together with the count check below, this means the
    // graph must have exactly one output, and it must be named pcm.
    if (name == output_fields->end() || !equals(name->value(output), kPcmOutput)) {
      return fail("Unexpected decoder output");
    }
    // For example, with latent length 54 the audio output is [1, 2, 4096 × 54] = [1, 2, 221184],
    // and both latent outputs are [1, 256, 54].
    const std::array<uint64_t, 3> audio{1, 2, kSamplesPerFrame * latent_length};
    const std::array<uint64_t, 3> latent{1, kLatentChannels, latent_length};
    put_float_output(kDiagnosticOutputs[0].name, audio, out);
    put_float_output(kDiagnosticOutputs[1].name, latent, out);
    put_float_output(kDiagnosticOutputs[2].name, latent, out);
    ++pcm_outputs;
  }
  // This rejects a graph with no output, as well as one with more than one pcm output.
  if (pcm_outputs != 1) return fail("Expected one pinned decoder PCM output");
  return out;
}

}  // namespace

// Decodes little-endian base-128: each byte adds its low seven bits at 7 × index, and a clear high
// bit ends the value. For example, 0xAC 0x02 gives 0x2C + (2 << 7) = 300. The tenth byte supplies
// only bit 63 and must not set its continuation bit, so at most ten bytes are read.
Result<uint64_t> read_varint(Bytes buffer, uint64_t& position) {
  uint64_t value = 0;
  for (unsigned index = 0; index < 10; ++index) {
    if (position >= buffer.size()) return fail("Truncated protobuf");
    const std::uint8_t byte = buffer[position++];
    if (index == 9) {
      if (byte & 0x80) return fail("Invalid protobuf varint");
      return value | (static_cast<uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) == 0) return value;
  }
  return fail("Invalid protobuf varint");  // not reached: the tenth byte always returns
}

// Reads a key, then a value according to its wire type, until the buffer is used up; an empty
// buffer yields no fields. Every value must lie wholly inside the buffer, and an overflowing start
// plus length is reported separately from truncation.
Result<std::vector<BufferField>> parse_fields(Bytes buffer) {
  std::vector<BufferField> fields;
  uint64_t position = 0;
  // The value of `length` bytes at the position, within the buffer.
  const auto take = [&](BufferField& field, uint64_t length, const char* truncated) -> Result<void> {
    uint64_t end = 0;
    if (__builtin_add_overflow(position, length, &end)) return fail("Overflow");
    if (end > buffer.size()) return fail(truncated);
    field.value_start = position;
    field.value_length = length;
    position = end;
    return {};
  };
  while (position < buffer.size()) {
    auto key = read_varint(buffer, position);
    if (!key) return fail(std::move(key.error()));
    // A key below 8 encodes field number 0, which protobuf does not allow.
    if (*key < 8) return fail("Invalid protobuf key");
    BufferField field{.value_start = 0, .value_length = 0, .number = *key / 8, .wire_type = *key % 8};
    Result<void> taken;
    switch (field.wire_type) {
      case 0: {
        field.value_start = position;
        auto value = read_varint(buffer, position);
        if (!value) return fail(std::move(value.error()));
        // A wire type 0 value keeps the varint's own bytes, so its length is the distance the
        // position moved.
        field.value_length = position - field.value_start;
        break;
      }
      case 1:
        taken = take(field, 8, "Truncated fixed64");
        break;
      case 2: {
        auto length = read_varint(buffer, position);
        if (!length) return fail(std::move(length.error()));
        taken = take(field, *length, "Truncated bytes");
        break;
      }
      case 5:
        taken = take(field, 4, "Truncated fixed32");
        break;
      // The group wire types 3 and 4, and the unassigned 6 and 7, end here.
      default:
        return fail("Unsupported protobuf wire type");
    }
    if (!taken) return fail(std::move(taken.error()));
    fields.push_back(field);
  }
  return fields;
}

Result<void> derive_decoder_diagnostic(const std::filesystem::path& decoder, const std::filesystem::path& output,
                                       uint64_t latent_length, const CancelFlag& cancel) {
  // Cancellation is checked before reading and again before the output is created, so a cancel
  // that comes after parsing leaves no file behind.
  if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
  auto text = platform::read_whole_file(decoder);
  if (!text) return fail(std::move(text.error()));
  // The length is checked after the read, so an unreadable decoder is reported before an
  // unaccepted length.
  if (!admitted_length(latent_length)) return fail("Unadmitted diagnostic decoder length");
  const Bytes model(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());

  auto fields = parse_fields(model);
  if (!fields) return fail(std::move(fields.error()));
  ByteBuffer out;
  out.reserve(model.size());
  unsigned graphs = 0;
  for (const BufferField& field : *fields) {
    if (field.number != kGraph) {
      reencode(field, model, out);
      continue;
    }
    ++graphs;
    auto graph = derive_graph(field.value(model), latent_length);
    if (!graph) return fail(std::move(graph.error()));
    put_bytes_field(kGraph, 2, *graph, out);
  }
  // A model with no graph field or with several graph fields fails, and nothing is written.
  if (graphs != 1) return fail("Expected one decoder graph");

  if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
  // create_new fails when the output already exists and leaves it untouched. The bytes are synced
  // to disk before the file is closed.
  auto file = platform::FileHandle::create_new(output);
  if (!file) return fail(std::move(file.error()));
  if (auto ok = file->write_all(out); !ok) return ok;
  if (auto ok = file->sync(); !ok) return ok;
  return file->close();
}

}  // namespace tamberlin
