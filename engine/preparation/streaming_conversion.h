// Streaming rewrite of one downloaded ONNX model file into its prepared form: FP16 tensors
// and types widened to FP32, payloads moved to an external data file, the decoder's noise
// node turned into a "decoder_noise" input. The file is never loaded whole: every output
// field is planned from source offsets, written to staging files, re-read, then moved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "engine/preparation/conversion_plan.h"
#include "engine/preparation/protobuf_wire.h"

namespace tamberlin {

struct PreparationFlags {
  bool convert_fp16 = false;           // widen FP16 tensors, element types and Cast targets
  bool rewrite_decoder_noise = false;  // replace the RandomNormalLike node by the "decoder_noise" input
  bool write_external_data = false;    // move payloads into "<target>.data"
  bool externalize_all = false;        // move every raw initializer there, 64 KiB-aligned
};

// One payload written to the external data file.
struct ExternalPayload {
  ProtoField raw_data;
  bool widened = false;
  uint64_t offset = 0;
};

// What one preparation run shares with its tensor and graph planning steps.
struct PreparationContext {
  WireReader& source;
  PlanOutput* data_file = nullptr;  // present exactly when external data is written
  std::string location;             // file name of the final external data file
  std::vector<ExternalPayload> external_payloads;
  CancelFlag cancel;
  uint64_t decoder_noise_nodes = 0;
  bool convert_fp16 = false;
  bool rewrite_decoder_noise = false;
  bool externalize_all = false;
};

inline constexpr uint64_t kExternalDataAlignment = 65536;

// Plans the children of the TensorProto in [start, end): a graph initializer when
// top_level is set, else the t value of a node attribute.
Result<std::vector<PlanNode>> plan_tensor(PreparationContext& context, uint64_t start, uint64_t end, bool top_level);
// A Bytes node holding the varint field `field_number` = 1.
PlanNode plan_varint_one(uint64_t field_number);
// Plans a ValueInfoProto (level 0), its TypeProto (level 1) or a TypeProto.Tensor (level 2).
Result<std::vector<PlanNode>> plan_value_info(PreparationContext& context, uint64_t start, uint64_t end, int level);
// The graph input "decoder_noise": FLOAT of shape [1, 256, "L"].
PlanNode decoder_noise_value_info();
// Deletes a stale plain file at the path; refuses links, folders and other special files.
Result<void> remove_stale_output(const std::filesystem::path& path);

Result<void> prepare_onnx_file(const std::filesystem::path& source, const std::filesystem::path& target,
                               const PreparationFlags& flags, const CancelFlag& cancel);

}  // namespace tamberlin
