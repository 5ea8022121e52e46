/*
 * Writes and checks a prepared ONNX file from a plan tree. Each node is either literal bytes, a
 * source field copied unchanged, a message whose length header is computed from its children, or
 * an FP16 payload that is widened. write_plan walks the tree in order through PlanOutput, which
 * collects output into blocks and overlaps disk flushes. verify_plan walks the same tree while
 * reading the source and the prepared file in step, so both walks must visit the nodes in the same
 * order and write exactly what plan_length predicts.
 */
#include "engine/preparation/conversion_plan.h"

#include <algorithm>
#include <cstring>

#include "engine/preparation/half_float.h"

namespace tamberlin {
namespace {

// Source bytes read per step; a widened step emits twice as many, 65536 bytes.
constexpr uint64_t kPayloadChunk = 32768;
constexpr uint64_t kCompareChunk = 65536;
// Output is handed to the file in blocks of this size...
constexpr size_t kOutputBlock = 1 << 20;
// ...and sent to the disk in stretches of this size, waiting for the stretch before the
// last one, so about two stretches are in flight at any time.
constexpr uint64_t kFlushStretch = 8ull << 20;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Re-widens each source chunk and compares it with the prepared bytes. For example, a 6-byte
// payload reads 6 source bytes and 12 prepared bytes, then widens 3 halves into 12 expected bytes
// and compares all 12.
Result<void> verify_fp16_payload(WireReader& source, WireReader& prepared, const ProtoField& field,
                                 const CancelFlag& cancel) {
  source.seek(field.value_start);
  uint64_t remaining = field.value_end - field.value_start;
  // Buffers are sized to the smaller of the payload and one chunk; a zero-length payload skips the
  // loop entirely.
  const uint64_t chunk = std::min(remaining, kPayloadChunk);
  ByteBuffer halves(chunk), expected(2 * chunk), written(2 * chunk);
  while (remaining > 0) {
    if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
    const uint64_t n = std::min(remaining, kPayloadChunk);
    if (auto read = source.read_exact({halves.data(), n}); !read) return read;
    if (auto read = prepared.read_exact({written.data(), 2 * n}); !read) return read;
    // An odd trailing byte holds no whole half; it cannot occur in a written plan.
    widen_halves(halves.data(), expected.data(), n / 2);
    if (std::memcmp(expected.data(), written.data(), 2 * (n - n % 2)) != 0) {
      return fail("Prepared tensor differs from source F32 value");
    }
    remaining -= n;
  }
  return {};
}

}  // namespace

// Reserving a full block up front means the inserts in write never reallocate.
PlanOutput::PlanOutput(platform::FileHandle file) : file_(std::move(file)) { block_.reserve(kOutputBlock); }

PlanOutput::~PlanOutput() {
  // Writes any leftover block on destruction and ignores its result; finish is the path that
  // reports errors and syncs.
  if (file_.is_open() && !block_.empty()) (void)file_.write_all(block_);
}

Result<void> PlanOutput::write(std::span<const std::uint8_t> bytes) {
  // Counts every accepted byte, including bytes still waiting in the block.
  position_ += bytes.size();
  while (!bytes.empty()) {
    // For example, with 1,000,000 bytes already in a 1 MiB block, a 100,000-byte write first takes
    // 48,576 bytes, writes the full block, then places the remaining 51,424 bytes in the empty
    // block.
    const size_t n = std::min(bytes.size(), kOutputBlock - block_.size());
    block_.insert(block_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (block_.size() == kOutputBlock) {
      if (auto ok = write_block(); !ok) return ok;
    }
  }
  return {};
}

Result<void> PlanOutput::write_block() {
  if (auto ok = file_.write_all(block_); !ok) return ok;
  in_file_ += block_.size();
  block_.clear();
  // Traced in MiB: at 8 the first stretch [0,8) starts; at 16, [8,16) starts without a wait, since
  // only 8 is unwaited; at 24, 16 is unwaited, so [0,8) is waited for, flushed_ becomes 8 and
  // [16,24) starts.
  while (in_file_ - flush_started_ >= kFlushStretch) {
    // Two stretches unwaited: wait for the older before starting the next.
    if (flush_started_ - flushed_ > kFlushStretch) {
      const uint64_t until = flush_started_ - kFlushStretch;
      if (auto ok = file_.wait_flush(flushed_, until - flushed_); !ok) return ok;
      flushed_ = until;
    }
    if (auto ok = file_.start_flush(flush_started_, kFlushStretch); !ok) return ok;
    flush_started_ += kFlushStretch;
  }
  return {};
}

Result<void> PlanOutput::finish() {
  if (!block_.empty()) {
    if (auto ok = write_block(); !ok) return ok;
  }
  // Syncing comes after the last block is written, and errors from both the sync and the close are
  // returned.
  if (auto ok = file_.sync(); !ok) return ok;
  return file_.close();
}

// A copied field counts from its header start, so its tag and length are included; a widened
// payload counts only its value, doubled; a message adds a header whose size depends on its body
// length.
uint64_t plan_length(const PlanNode& node) {
  return std::visit(Overloaded{
                        [](const PlanNode::CopySource& n) { return n.field.value_end - n.field.header_start; },
                        [](const PlanNode::Bytes& n) { return static_cast<uint64_t>(n.bytes.size()); },
                        [](const PlanNode::Message& n) {
                          const uint64_t body = plan_length(n.children);
                          return field_header(n.field_number, body).size() + body;
                        },
                        [](const PlanNode::Fp16Payload& n) { return 2 * (n.field.value_end - n.field.value_start); },
                    },
                    node.value);
}

uint64_t plan_length(const std::vector<PlanNode>& nodes) {
  uint64_t total = 0;
  for (const PlanNode& node : nodes) total += plan_length(node);
  return total;
}

Result<void> write_plan(WireReader& source, PlanOutput& output, const PlanNode& node, const CancelFlag& cancel) {
  // Cancellation is checked at every node, so even a deep tree stops promptly.
  if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
  return std::visit(
      Overloaded{
          [&](const PlanNode::Bytes& n) { return output.write(n.bytes); },
          [&](const PlanNode::Message& n) -> Result<void> {
            // The length header comes before the children, so plan_length must match exactly what
            // each child writes, or the message length in the file is wrong.
            if (auto ok = output.write(field_header(n.field_number, plan_length(n.children))); !ok) return ok;
            for (const PlanNode& child : n.children) {
              if (auto ok = write_plan(source, output, child, cancel); !ok) return ok;
            }
            return {};
          },
          [&](const PlanNode::CopySource& n) {
            // Copies the field from its header onward, unchanged, without widening.
            return copy_fp16_payload(source, output, n.field.header_start, n.field.value_end, false, cancel);
          },
          [&](const PlanNode::Fp16Payload& n) {
            // Only the value bytes are widened here; plan_length gives them twice their source
            // size.
            return copy_fp16_payload(source, output, n.field.value_start, n.field.value_end, true, cancel);
          },
      },
      node.value);
}

Result<void> copy_fp16_payload(WireReader& source, PlanOutput& output, uint64_t start, uint64_t end, bool widen,
                               const CancelFlag& cancel) {
  source.seek(start);
  uint64_t remaining = end - start;
  // An odd byte count is refused only when widening; a plain copy accepts any length.
  if (widen && remaining % 2 != 0) return fail("FP16 payload byte count");
  const uint64_t chunk = std::min(remaining, kPayloadChunk);
  ByteBuffer buffer(chunk);
  ByteBuffer widened(widen ? 2 * chunk : 0);
  while (remaining > 0) {
    if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
    const uint64_t n = std::min(remaining, kPayloadChunk);
    if (auto read = source.read_exact({buffer.data(), n}); !read) return read;
    if (widen) {
      // Remaining is even and the chunk size is even, so every n is even, and n/2 halves fill
      // exactly 2*n output bytes.
      widen_halves(buffer.data(), widened.data(), n / 2);
      if (auto ok = output.write({widened.data(), 2 * n}); !ok) return ok;
    } else {
      if (auto ok = output.write({buffer.data(), n}); !ok) return ok;
    }
    remaining -= n;
  }
  return {};
}

// Mirrors write_plan node by node, which means the prepared reader must stand at the start of this
// node's output.
Result<void> verify_plan(WireReader& source, WireReader& prepared, const PlanNode& node, const CancelFlag& cancel) {
  if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
  return std::visit(
      Overloaded{
          [&](const PlanNode::Bytes& n) -> Result<void> {
            ByteBuffer written(n.bytes.size());
            if (auto read = prepared.read_exact(written); !read) return read;
            // Literal bytes must come back exactly as planned.
            if (written != n.bytes) return fail("Prepared metadata differs");
            return {};
          },
          [&](const PlanNode::Message& n) -> Result<void> {
            const ByteBuffer header = field_header(n.field_number, plan_length(n.children));
            ByteBuffer written(header.size());
            if (auto read = prepared.read_exact(written); !read) return read;
            // The recomputed length header must match before the children are checked.
            if (written != header) return fail("Prepared message length differs");
            for (const PlanNode& child : n.children) {
              if (auto ok = verify_plan(source, prepared, child, cancel); !ok) return ok;
            }
            return {};
          },
          [&](const PlanNode::Fp16Payload& n) { return verify_fp16_payload(source, prepared, n.field, cancel); },
          [&](const PlanNode::CopySource& n) {
            // A copied field is compared byte for byte with the source, from its header start to
            // its value end.
            source.seek(n.field.header_start);
            return compare_byte_streams(source, prepared, n.field.value_end - n.field.header_start, cancel);
          },
      },
      node.value);
}

Result<void> compare_byte_streams(WireReader& a, WireReader& b, uint64_t count, const CancelFlag& cancel) {
  // A zero count returns at once, before any buffer is allocated.
  if (count == 0) return {};
  const uint64_t chunk = std::min(count, kCompareChunk);
  ByteBuffer left(chunk), right(chunk);
  uint64_t remaining = count;
  while (remaining > 0) {
    if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
    const uint64_t n = std::min(remaining, kCompareChunk);
    if (auto read = a.read_exact({left.data(), n}); !read) return read;
    if (auto read = b.read_exact({right.data(), n}); !read) return read;
    // The first chunk that differs ends the comparison with an error.
    if (std::memcmp(left.data(), right.data(), n) != 0) return fail("External initializer byte mismatch");
    remaining -= n;
  }
  return {};
}

}  // namespace tamberlin
