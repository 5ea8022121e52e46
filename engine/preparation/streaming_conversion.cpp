/*
 * Rewrites an ONNX model file into a new model. Depending on the flags, it widens FP16 tensors and
 * element types to FP32, moves tensor payloads into a separate data file, and replaces one
 * RandomNormalLike node with an Identity fed by a new graph input. The plan_* functions walk the
 * source through scan_fields and build a tree of PlanNodes that copy source byte ranges, hold new
 * bytes, or convert FP16 payloads. External payloads are written to the data file during planning,
 * in graph order, so their offsets are known when the entries are built. prepare_onnx_file writes
 * the model from the plan into staging files, reads both files back against the plan and the
 * source, and only then renames them into place.
 */
#include "engine/preparation/streaming_conversion.h"

#include <optional>
#include <string_view>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Bounds the op types and attribute names read into memory.
constexpr uint64_t kMaxMetadataString = 4096;
// This is the ONNX FLOAT16 data type. FLOAT is 1, which plan_varint_one writes wherever a widened
// type is needed.
constexpr uint64_t kFloat16 = 10;

// Error text kept next to where its rule lives.
constexpr const char* kUnboundedString = "Unbounded ONNX metadata string";

// Returns the first match only; any repeats of the field after it are ignored.
std::optional<ProtoField> first_field(const std::vector<ProtoField>& fields, uint64_t number) {
  for (const ProtoField& field : fields) {
    if (field.number == number) return field;
  }
  return std::nullopt;
}

Result<uint64_t> field_varint(WireReader& source, const ProtoField& field) {
  source.seek(field.value_start);
  // Reading is bounded by value_end, so a malformed varint cannot run into the next field.
  return read_file_varint(source, field.value_end);
}

Result<std::string> metadata_string(WireReader& source, const ProtoField& field) {
  // Checked before read_bounded_bytes, so a name can never come near that function's 64 MiB cap.
  if (field.value_end - field.value_start > kMaxMetadataString) return fail(kUnboundedString);
  auto bytes = read_bounded_bytes(source, field.value_start, field.value_end);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

// Builds one external_data entry (TensorProto field 13): a StringStringEntryProto with the key as
// field 1 and the value as field 2.
PlanNode string_entry(std::string_view key, std::string_view value) {
  ByteBuffer key_field, value_field;
  put_bytes_field(1, 2, key, key_field);
  put_bytes_field(2, 2, value, value_field);
  std::vector<PlanNode> children;
  children.push_back(PlanNode::bytes(std::move(key_field)));
  children.push_back(PlanNode::bytes(std::move(value_field)));
  return PlanNode::message(13, std::move(children));
}

PlanNode bytes_field(uint64_t number, std::string_view text) {
  ByteBuffer buffer;
  put_bytes_field(number, 2, text, buffer);
  return PlanNode::bytes(std::move(buffer));
}

// Strict UTF-8 check: truncated sequences, overlong forms, surrogates and code points above
// U+10FFFF are all refused.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, which must lie inside the text.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Example: C0 80 decodes to 0 with one extra byte. That is below the 0x80 minimum for two-byte
    // forms, so it is refused.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Replaces the text after the last dot of the file name (or appends one).
fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path result = path;
  result.replace_extension(fs::path(std::string(extension)));
  return result;
}

// --- tensors ---------------------------------------------------------------------------

struct TensorDecision {
  bool widen = false;
  bool externalize = false;
};

// Top-level tensors: with no data file, FP16 ones are widened and stay inline; with a data file,
// FP16 ones are widened and externalized, and others go out only under externalize_all and only if
// they have raw_data. Nested tensors (attribute values) are left alone unless FP16. FP16 nested
// tensors are widened, and externalized only when there is a data file and externalize_all is off,
// so externalize_all keeps them inline.
TensorDecision decide_tensor(const PreparationContext& context, bool fp16, bool top_level, bool has_raw_data) {
  const bool data_file = context.data_file != nullptr;
  if (top_level) {
    if (!data_file) return {fp16, false};
    if (fp16) return {true, true};
    return {false, context.externalize_all && has_raw_data};
  }
  if (!fp16) return {false, false};
  return {true, data_file && !context.externalize_all};
}

Result<std::vector<PlanNode>> externalize_payload(PreparationContext& context, const ProtoField& raw_data, bool widen) {
  // Only reached when decide_tensor chose externalizing, which requires a data file.
  PlanOutput& data = *context.data_file;
  // Under externalize_all, each payload starts on a multiple of kExternalDataAlignment. The zero
  // padding enlarges the data file but is not part of the recorded length.
  if (context.externalize_all && data.position() % kExternalDataAlignment != 0) {
    const ByteBuffer padding(kExternalDataAlignment - data.position() % kExternalDataAlignment, 0);
    if (auto ok = data.write(padding); !ok) return fail(std::move(ok.error()));
  }
  const uint64_t offset = data.position();
  if (auto ok = copy_fp16_payload(context.source, data, raw_data.value_start, raw_data.value_end, widen,
                                  context.cancel);
      !ok) {
    return fail(std::move(ok.error()));
  }
  uint64_t length = raw_data.value_end - raw_data.value_start;
  // Widening turns each 2-byte half into a 4-byte single, so the written length is twice the
  // source length.
  if (widen) length *= 2;
  std::vector<PlanNode> entries;
  entries.push_back(string_entry("location", context.location));
  entries.push_back(string_entry("offset", std::to_string(offset)));
  entries.push_back(string_entry("length", std::to_string(length)));
  // Sets data_location (field 14) to 1, ONNX's EXTERNAL.
  entries.push_back(plan_varint_one(14));
  // Recorded so the payload can be read back from the finished data file and compared with the
  // source.
  context.external_payloads.push_back(ExternalPayload{raw_data, widen, offset});
  return entries;
}

// --- nodes and attributes ------------------------------------------------------------------

Result<std::vector<PlanNode>> plan_attribute(PreparationContext& context, const ProtoField& attribute,
                                             bool cast_node) {
  auto fields = scan_fields(context.source, attribute.value_start, attribute.value_end);
  if (!fields) return fail(std::move(fields.error()));
  bool cast_target = false;
  // Only the "to" attribute of a Cast node names a target type. Other integer attributes that
  // happen to equal 10 are left untouched.
  if (cast_node) {
    if (auto name = first_field(*fields, 1)) {
      auto text = metadata_string(context.source, *name);
      if (!text) return fail(std::move(text.error()));
      cast_target = *text == "to";
    }
  }
  std::vector<PlanNode> plan;
  for (const ProtoField& field : *fields) {
    // AttributeProto field 5 holds a tensor value, which is planned as a nested tensor.
    if (field.number == 5) {
      auto tensor = plan_tensor(context, field.value_start, field.value_end, false);
      if (!tensor) return fail(std::move(tensor.error()));
      plan.push_back(PlanNode::message(5, std::move(*tensor)));
    } else if (field.number == 3 && context.convert_fp16 && cast_target) {
      auto value = field_varint(context.source, field);
      if (!value) return fail(std::move(value.error()));
      if (*value == kFloat16) {
        plan.push_back(plan_varint_one(3));
      } else {
        plan.push_back(PlanNode::copy(field));
      }
    } else {
      plan.push_back(PlanNode::copy(field));
    }
  }
  return plan;
}

Result<PlanNode> plan_node(PreparationContext& context, const ProtoField& node) {
  auto fields = scan_fields(context.source, node.value_start, node.value_end);
  if (!fields) return fail(std::move(fields.error()));
  auto op_field = require_present(first_field(*fields, 4), "Node op");
  if (!op_field) return fail(std::move(op_field.error()));
  auto op_type = metadata_string(context.source, *op_field);
  if (!op_type) return fail(std::move(op_type.error()));
  // Each such node is counted; plan_graph later requires exactly one.
  const bool noise = context.rewrite_decoder_noise && *op_type == "RandomNormalLike";
  if (noise) ++context.decoder_noise_nodes;
  std::vector<PlanNode> plan;
  for (const ProtoField& field : *fields) {
    // The noise node keeps its outputs and other fields. It gets op type Identity, each input is
    // replaced by the name decoder_noise, and its attributes (field 5) are dropped, so its values
    // come from the new graph input.
    if (noise) {
      if (field.number == 1) {
        plan.push_back(bytes_field(1, "decoder_noise"));
      } else if (field.number == 4) {
        plan.push_back(bytes_field(4, "Identity"));
      } else if (field.number != 5) {
        plan.push_back(PlanNode::copy(field));
      }
    } else if (field.number == 5) {
      auto attribute = plan_attribute(context, field, *op_type == "Cast");
      if (!attribute) return fail(std::move(attribute.error()));
      plan.push_back(PlanNode::message(5, std::move(*attribute)));
    } else {
      plan.push_back(PlanNode::copy(field));
    }
  }
  return PlanNode::message(1, std::move(plan));
}

// GraphProto node (1) and initializer (5) fields are planned. So are input, output and value_info
// (11 to 13), whose FP16 element types get widened. All other fields are copied.
Result<PlanNode> plan_graph_field(PreparationContext& context, const ProtoField& field) {
  switch (field.number) {
    case 1:
      return plan_node(context, field);
    case 5: {
      auto tensor = plan_tensor(context, field.value_start, field.value_end, true);
      if (!tensor) return fail(std::move(tensor.error()));
      return PlanNode::message(5, std::move(*tensor));
    }
    case 11:
    case 12:
    case 13: {
      auto info = plan_value_info(context, field.value_start, field.value_end, 0);
      if (!info) return fail(std::move(info.error()));
      return PlanNode::message(field.number, std::move(*info));
    }
    default:
      return PlanNode::copy(field);
  }
}

Result<std::vector<PlanNode>> plan_graph(PreparationContext& context, const std::vector<ProtoField>& graph_fields) {
  std::vector<PlanNode> main_list, held_back;
  for (const ProtoField& field : graph_fields) {
    if (auto ok = check_preparation_cancelled(context.cancel); !ok) return fail(std::move(ok.error()));
    auto planned = plan_graph_field(context, field);
    if (!planned) return fail(std::move(planned.error()));
    // Output, value_info and any higher fields are held back, so the new decoder_noise input is
    // written after the existing inputs and ahead of them.
    if (context.rewrite_decoder_noise && field.number > 11) {
      held_back.push_back(std::move(*planned));
    } else {
      main_list.push_back(std::move(*planned));
    }
  }
  if (context.rewrite_decoder_noise) {
    // With no noise node the new input would be unused, and with several it would be shared, so
    // both cases fail.
    if (context.decoder_noise_nodes != 1) return fail("Expected one decoder noise node");
    main_list.push_back(decoder_noise_value_info());
    for (PlanNode& node : held_back) main_list.push_back(std::move(node));
  }
  return main_list;
}

// --- files -----------------------------------------------------------------------------------

// Removes the staging files this run created unless the run went through.
class StagingCleanup {
 public:
  StagingCleanup() = default;
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() {
    // Only paths that are still regular files are removed; anything else now at the path is left
    // alone.
    for (const fs::path& path : created_) {
      if (platform::path_kind(path) == platform::PathKind::regular_file) (void)platform::remove_file(path);
    }
  }
  void created(const fs::path& path) { created_.push_back(path); }
  // A renamed staging file no longer exists under its staging name, so it is dropped from the
  // list.
  void moved(const fs::path& path) { std::erase(created_, path); }

 private:
  std::vector<fs::path> created_;
};

Result<PlanOutput> create_staging(const fs::path& path, StagingCleanup& cleanup) {
  auto file = platform::FileHandle::create_new(path);
  if (!file) return fail(std::move(file.error()));
  // The path is registered only after creation succeeds, so cleanup never removes a file this run
  // did not create.
  cleanup.created(path);
  return PlanOutput(std::move(*file));
}

Result<void> verify_external_payloads(PreparationContext& context, const fs::path& data_path) {
  auto data = WireReader::open(data_path);
  if (!data) return fail(std::move(data.error()));
  for (const ExternalPayload& payload : context.external_payloads) {
    data->seek(payload.offset);
    // Widened payloads are checked by replaying the FP16 conversion against the data file. Plain
    // payloads are compared byte for byte with the source.
    if (payload.widened) {
      if (auto ok = verify_plan(context.source, *data, PlanNode::fp16(payload.raw_data), context.cancel); !ok) return ok;
    } else {
      context.source.seek(payload.raw_data.value_start);
      if (auto ok = compare_byte_streams(context.source, *data, payload.raw_data.value_end - payload.raw_data.value_start,
                                         context.cancel);
          !ok) {
        return ok;
      }
    }
  }
  return {};
}

}  // namespace

PlanNode plan_varint_one(uint64_t field_number) {
  ByteBuffer bytes;
  put_varint_field(field_number, 1, bytes);
  return PlanNode::bytes(std::move(bytes));
}

Result<std::vector<PlanNode>> plan_tensor(PreparationContext& context, uint64_t start, uint64_t end, bool top_level) {
  if (auto ok = check_preparation_cancelled(context.cancel); !ok) return fail(std::move(ok.error()));
  auto fields = scan_fields(context.source, start, end);
  if (!fields) return fail(std::move(fields.error()));
  for (const ProtoField& field : *fields) {
    // A source tensor carrying external_data (13) or data_location (14) keeps its payload
    // elsewhere, so it is refused.
    if (field.number == 13 || field.number == 14) return fail("Preparation source must have embedded tensors");
  }
  auto dtype = require_present(first_field(*fields, 2), "Tensor dtype");
  if (!dtype) return fail(std::move(dtype.error()));
  bool fp16 = false;
  if (context.convert_fp16) {
    auto value = field_varint(context.source, *dtype);
    if (!value) return fail(std::move(value.error()));
    // Without convert_fp16, no tensor counts as FP16, so nothing is widened.
    fp16 = *value == kFloat16;
  }
  const std::optional<ProtoField> raw_data = first_field(*fields, 9);
  const TensorDecision decision = decide_tensor(context, fp16, top_level, raw_data.has_value());

  std::vector<PlanNode> plan;
  if (!decision.widen && !decision.externalize) {
    // Neither widened nor externalized: every field is copied unchanged, raw_data included.
    for (const ProtoField& field : *fields) plan.push_back(PlanNode::copy(field));
    return plan;
  }
  if (!raw_data) return fail("FP16/raw tensor missing");
  if (raw_data->wire_type != 2) return fail("Tensor raw_data wire type");

  // A widened tensor keeps only dims (1) and name (8), with data_type set to 1 (FLOAT). Every
  // other field is dropped, since the payload now comes only from raw_data.
  if (decision.widen) {
    for (const ProtoField& field : *fields) {
      if (field.number == 1) plan.push_back(PlanNode::copy(field));
    }
    plan.push_back(plan_varint_one(2));
    if (auto name = first_field(*fields, 8)) plan.push_back(PlanNode::copy(*name));
  } else {
    // Externalized without widening: every field except raw_data is copied.
    for (const ProtoField& field : *fields) {
      if (field.number != 9) plan.push_back(PlanNode::copy(field));
    }
  }

  if (decision.externalize) {
    auto entries = externalize_payload(context, *raw_data, decision.widen);
    if (!entries) return fail(std::move(entries.error()));
    for (PlanNode& entry : *entries) plan.push_back(std::move(entry));
  } else {
    // Inline widening: a new raw_data header announces twice the source byte count, followed by
    // the converted payload.
    plan.push_back(PlanNode::bytes(field_header(9, 2 * (raw_data->value_end - raw_data->value_start))));
    plan.push_back(PlanNode::fp16(*raw_data));
  }
  return plan;
}

Result<std::vector<PlanNode>> plan_value_info(PreparationContext& context, uint64_t start, uint64_t end, int level) {
  auto fields = scan_fields(context.source, start, end);
  if (!fields) return fail(std::move(fields.error()));
  std::vector<PlanNode> plan;
  for (const ProtoField& field : *fields) {
    // Level 0: ValueInfoProto.type (2); level 1: TypeProto.tensor_type (1).
    const uint64_t nested = level == 0 ? 2 : 1;
    // Only the type, then tensor_type, path is followed. Other type kinds are copied as they are.
    if (level < 2 && field.number == nested) {
      auto inner = plan_value_info(context, field.value_start, field.value_end, level + 1);
      if (!inner) return fail(std::move(inner.error()));
      plan.push_back(PlanNode::message(field.number, std::move(*inner)));
      continue;
    }
    // Level 2 is TypeProto.Tensor, whose field 1 is elem_type. FLOAT16 there becomes FLOAT.
    if (level == 2 && field.number == 1 && context.convert_fp16) {
      auto value = field_varint(context.source, field);
      if (!value) return fail(std::move(value.error()));
      if (*value == kFloat16) {
        plan.push_back(plan_varint_one(1));
        continue;
      }
    }
    plan.push_back(PlanNode::copy(field));
  }
  return plan;
}

// Builds the graph input decoder_noise as a FLOAT tensor of shape [1, 256, L], where L is a
// symbolic dimension.
PlanNode decoder_noise_value_info() {
  auto dim_value = [](uint64_t value) {
    ByteBuffer bytes;
    put_varint_field(1, value, bytes);
    std::vector<PlanNode> children;
    children.push_back(PlanNode::bytes(std::move(bytes)));
    return PlanNode::message(1, std::move(children));
  };
  std::vector<PlanNode> dims;
  dims.push_back(dim_value(1));
  dims.push_back(dim_value(256));
  std::vector<PlanNode> dim_param;
  dim_param.push_back(bytes_field(2, "L"));
  dims.push_back(PlanNode::message(1, std::move(dim_param)));

  std::vector<PlanNode> tensor_type;
  tensor_type.push_back(plan_varint_one(1));
  tensor_type.push_back(PlanNode::message(2, std::move(dims)));
  std::vector<PlanNode> type;
  type.push_back(PlanNode::message(1, std::move(tensor_type)));
  std::vector<PlanNode> value_info;
  value_info.push_back(bytes_field(1, "decoder_noise"));
  value_info.push_back(PlanNode::message(2, std::move(type)));
  return PlanNode::message(11, std::move(value_info));
}

// A link or a directory at an output path is refused rather than removed, as is anything else that
// is not a regular file. A missing path is accepted.
Result<void> remove_stale_output(const fs::path& path) {
  switch (platform::path_kind(path)) {
    case platform::PathKind::missing:
      return {};
    case platform::PathKind::link:
    case platform::PathKind::directory:
      return fail("Unsafe preparation output");
    case platform::PathKind::other:
      return fail("Preparation reparse output");
    case platform::PathKind::regular_file:
      return platform::remove_file(path);
  }
  return {};
}

Result<void> prepare_onnx_file(const fs::path& source_path, const fs::path& target, const PreparationFlags& flags,
                               const CancelFlag& cancel) {
  // 1-2. Cancellation and overwrite checks, before anything is opened.
  if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
  // replace_extension swaps only the last extension. So target dit.onnx gives dit.onnx.data,
  // dit.onnx.preparing and dit.onnx.data.preparing.
  const fs::path data_path = with_extension(target, "onnx.data");
  if (source_path == target || source_path == data_path) return fail("Preparation must not overwrite source");
  // The data file's bare name is what the external_data entries record as location; ONNX resolves
  // it next to the model.
  const fs::path file_name = data_path.filename();
  const fs::path model_staging = with_extension(target, "onnx.preparing");
  const fs::path data_staging = with_extension(target, "onnx.data.preparing");

  // 3. Open the source and find its graph.
  auto source = WireReader::open(source_path);
  if (!source) return fail(std::move(source.error()));
  auto layout = locate_graph(*source);
  if (!layout) return fail(std::move(layout.error()));
  // A target without a file name gives no staging names to clear or create.
  if (target.filename().empty() || target.filename() == "." || target.filename() == "..") {
    return fail("Data filename");
  }

  // 4-5. Clear stale staging files and create the data staging file.
  if (auto ok = remove_stale_output(model_staging); !ok) return ok;
  if (auto ok = remove_stale_output(data_staging); !ok) return ok;
  StagingCleanup cleanup;
  std::optional<PlanOutput> data_file;
  // The data file must exist before planning, because payloads are written to it while the graph
  // is planned.
  if (flags.write_external_data) {
    auto created = create_staging(data_staging, cleanup);
    if (!created) return fail(std::move(created.error()));
    data_file.emplace(std::move(*created));
  }
  // 6. The location text written into the external data entries.
  if (!valid_utf8(file_name.native())) return fail("Data filename UTF8");

  // 6-7. Plan the graph; external payloads go to the data file meanwhile.
  PreparationContext context{.source = *source,
                             .data_file = data_file ? &*data_file : nullptr,
                             .location = file_name.native(),
                             .external_payloads = {},
                             .cancel = cancel,
                             .decoder_noise_nodes = 0,
                             .convert_fp16 = flags.convert_fp16,
                             .rewrite_decoder_noise = flags.rewrite_decoder_noise,
                             .externalize_all = flags.externalize_all};
  auto graph_plan = plan_graph(context, layout->graph_fields);
  if (!graph_plan) return fail(std::move(graph_plan.error()));

  // 8. The top-level plan: every model field copied, the graph replaced by its plan.
  std::vector<PlanNode> top_plan;
  for (const ProtoField& field : layout->top_level) {
    if (field.number == 7) {
      top_plan.push_back(PlanNode::message(7, std::move(*graph_plan)));
    } else {
      top_plan.push_back(PlanNode::copy(field));
    }
  }

  // 9. The data file is complete.
  if (data_file) {
    if (auto ok = data_file->finish(); !ok) return ok;
  }

  // 10. Write the model staging file.
  {
    auto model = create_staging(model_staging, cleanup);
    if (!model) return fail(std::move(model.error()));
    // Nodes are written in top-level field order; write_plan copies the referenced source ranges
    // through the source reader.
    for (const PlanNode& node : top_plan) {
      if (auto ok = write_plan(*source, *model, node, cancel); !ok) return ok;
    }
    if (auto ok = model->finish(); !ok) return ok;
  }

  // 11. Read the model back against the plan.
  {
    auto prepared = WireReader::open(model_staging);
    if (!prepared) return fail(std::move(prepared.error()));
    // Reading the staged model back checks every written byte against the plan before anything is
    // renamed.
    for (const PlanNode& node : top_plan) {
      if (auto ok = verify_plan(*source, *prepared, node, cancel); !ok) return ok;
    }
  }

  // 12. Read every external payload back against the source.
  if (flags.write_external_data) {
    if (auto ok = verify_external_payloads(context, data_staging); !ok) return ok;
  }

  // 13-15. Move the checked files onto their final names.
  if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
  if (auto ok = remove_stale_output(target); !ok) return ok;
  // The data file is moved in before the model, so the model never appears at the target ahead of
  // its data.
  if (flags.write_external_data) {
    if (auto ok = remove_stale_output(data_path); !ok) return ok;
    if (auto ok = platform::rename_replace(data_staging, data_path); !ok) return ok;
    cleanup.moved(data_staging);
  }
  if (auto ok = platform::rename_replace(model_staging, target); !ok) return ok;
  // After both renames, the cleanup's destructor has nothing left to remove.
  cleanup.moved(model_staging);
  return {};
}

}  // namespace tamberlin
