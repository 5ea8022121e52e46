// Plans of prepared ONNX files: a tree of output fields that are copied from the source
// file, newly encoded, nested messages or FP16 payloads widened to FP32. A plan is written
// by streaming payloads from the source in small chunks, then re-read and checked.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "engine/preparation/protobuf_wire.h"
#include "platform/file_io.h"

namespace tamberlin {

struct PlanNode {
  // The whole source field, key and length included.
  struct CopySource {
    ProtoField field;
  };
  // New bytes written as they are.
  struct Bytes {
    ByteBuffer bytes;
  };
  // A length-delimited field whose header is computed from its children.
  struct Message {
    uint64_t field_number = 0;
    std::vector<PlanNode> children;
  };
  // The value of a source field holding little-endian FP16, written as FP32 (no key).
  struct Fp16Payload {
    ProtoField field;
  };

  std::variant<CopySource, Bytes, Message, Fp16Payload> value;

  static PlanNode copy(const ProtoField& field) { return {CopySource{field}}; }
  static PlanNode bytes(ByteBuffer bytes) { return {Bytes{std::move(bytes)}}; }
  static PlanNode message(uint64_t number, std::vector<PlanNode> children) {
    return {Message{number, std::move(children)}};
  }
  static PlanNode fp16(const ProtoField& field) { return {Fp16Payload{field}}; }
};

// An output file written from its start, keeping count of the bytes written. Writes are
// gathered into large blocks, and each finished stretch of the file is sent to the disk
// while the next is written, so the final flush has little left to do and the dirty pages
// of one output stay bounded.
class PlanOutput {
 public:
  explicit PlanOutput(platform::FileHandle file);
  PlanOutput(PlanOutput&&) = default;
  // An output dropped unfinished (after a failure) still hands its gathered bytes to the
  // file, so the file holds everything written before the failure.
  ~PlanOutput();
  uint64_t position() const { return position_; }
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Writes what is gathered, flushes the file to the disk and closes it.
  Result<void> finish();

 private:
  Result<void> write_block();

  platform::FileHandle file_;
  uint64_t position_ = 0;
  ByteBuffer block_;
  uint64_t in_file_ = 0;      // bytes handed to the file
  uint64_t flush_started_ = 0;  // end of the stretches sent to the disk
  uint64_t flushed_ = 0;        // end of the stretches known to be on the disk
};

uint64_t plan_length(const std::vector<PlanNode>& nodes);
uint64_t plan_length(const PlanNode& node);

Result<void> write_plan(WireReader& source, PlanOutput& output, const PlanNode& node, const CancelFlag& cancel);
// Copies the source range [start, end) to the output, widening FP16 to FP32 when asked.
Result<void> copy_fp16_payload(WireReader& source, PlanOutput& output, uint64_t start, uint64_t end, bool widen,
                               const CancelFlag& cancel);
// Checks one node against the prepared file read from its current position.
Result<void> verify_plan(WireReader& source, WireReader& prepared, const PlanNode& node, const CancelFlag& cancel);
// Compares `count` bytes of both readers from their current positions.
Result<void> compare_byte_streams(WireReader& a, WireReader& b, uint64_t count, const CancelFlag& cancel);

}  // namespace tamberlin
