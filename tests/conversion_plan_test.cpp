/*
 * Tests the conversion plan. write_plan writes nodes into a PlanOutput: empty or nested messages,
 * copies of source fields, literal bytes, and FP16 payloads widened to F32. Each test compares the
 * result byte for byte with an expectation built by hand, and verify_plan reads it back against
 * the same source. All files live in the test temp dir: write_nodes rebuilds out.bin from the
 * nodes, and verify_nodes writes the prepared bytes to prepared.bin before checking. The tests
 * also cover an odd FP16 byte count, cancellation, PlanOutput keeping every byte across many write
 * sizes, and what stays in a file that is dropped without finish.
 */
#include "engine/preparation/conversion_plan.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/preparation/half_float.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

fs::path test_dir() { return testing::test_temp_dir(); }

// The temporary ofstream is closed at the end of the statement, so the returned path already holds
// every byte.
fs::path write_file(const std::string& name, const ByteBuffer& bytes) {
  std::ofstream(test_dir() / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return test_dir() / name;
}

ByteBuffer read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The default-constructed end iterator reads to end of file, and a file that cannot be opened
  // reads as empty.
  return ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

// Writes the nodes to a new output file and returns its bytes (or the error).
Result<ByteBuffer> write_nodes(const fs::path& source_path, const std::vector<PlanNode>& nodes,
                               const CancelFlag& cancel = CancelFlag()) {
  const fs::path out_path = test_dir() / "out.bin";
  // Removes any out.bin left by an earlier call before the file is created again.
  fs::remove(out_path);
  auto source = WireReader::open(source_path);
  auto file = platform::FileHandle::create_new(out_path);
  PlanOutput output(std::move(*file));
  for (const PlanNode& node : nodes) {
    // Stops at the first failing node and returns its error without calling finish, so the file
    // keeps only what that PlanOutput had written.
    if (auto ok = write_plan(*source, output, node, cancel); !ok) return fail(ok.error());
  }
  if (auto ok = output.finish(); !ok) return fail(ok.error());
  return read_file(out_path);
}

// Checks the nodes in order against the source and the prepared bytes, and returns the first
// failure.
Result<void> verify_nodes(const fs::path& source_path, const ByteBuffer& prepared, const std::vector<PlanNode>& nodes) {
  auto source = WireReader::open(source_path);
  auto reader = WireReader::open(write_file("prepared.bin", prepared));
  for (const PlanNode& node : nodes) {
    if (auto ok = verify_plan(*source, *reader, node, CancelFlag()); !ok) return ok;
  }
  return {};
}

// Deterministic bytes: i = 1000 gives 7000 + 1 = 7001, stored as 89. The i >> 9 term keeps the
// pattern from repeating every 256 positions.
ByteBuffer halves_source(size_t bytes) {
  ByteBuffer source(bytes);
  for (size_t i = 0; i < bytes; ++i) source[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return source;
}

TEST(ConversionPlan, WritesAndVerifiesEveryNodeKind) {
  // 32780 bytes: the first 10 are copied whole and the remaining 32770 are the FP16 payload.
  const ByteBuffer source = halves_source(32770 + 10);
  const fs::path source_path = write_file("source.bin", source);
  const ProtoField payload{9, 2, 0, 10, 10 + 32770};  // one chunk of 32768 bytes and one of 2
  const ProtoField copied{1, 2, 0, 2, 10};
  std::vector<PlanNode> nodes;
  nodes.push_back(PlanNode::message(4, {}));
  nodes.push_back(PlanNode::copy(copied));
  nodes.push_back(PlanNode::bytes({0x70, 0x01}));
  std::vector<PlanNode> children;
  children.push_back(PlanNode::fp16(payload));
  nodes.push_back(PlanNode::message(5, std::move(children)));

  auto written = write_nodes(source_path, nodes);
  ASSERT_TRUE(written) << written.error().to_string();
  // The empty message for field 4 is key 0x22 (4 << 3 | 2) followed by length 0.
  ByteBuffer expected{0x22, 0x00};
  expected.insert(expected.end(), source.begin(), source.begin() + 10);
  expected.insert(expected.end(), {0x70, 0x01});
  // 16385 halves widen to 4 bytes each, giving 65540 = 2 * 32770 bytes under field 5.
  const ByteBuffer header = field_header(5, 2 * 32770);
  expected.insert(expected.end(), header.begin(), header.end());
  for (size_t i = 10; i < source.size(); i += 2) {
    // Each half is read little-endian from the source, and its widened bits are appended
    // little-endian.
    const uint32_t bits = f16_to_f32_bits(static_cast<uint16_t>(source[i] | (source[i + 1] << 8)));
    for (int k = 0; k < 4; ++k) expected.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  EXPECT_EQ(*written, expected);
  // plan_length must predict exactly the number of bytes that write_plan produces.
  EXPECT_EQ(plan_length(nodes), expected.size());
  EXPECT_TRUE(verify_nodes(source_path, *written, nodes));

  // Each kind of difference is found with its own text; a short file is an end-of-file error.
  const struct {
    size_t offset;
    const char* message;
  } rows[] = {{1, "Prepared message length differs"},
              {3, "External initializer byte mismatch"},
              {13, "Prepared metadata differs"},
              {expected.size() - 1, "Prepared tensor differs from source F32 value"}};
  for (const auto& row : rows) {
    ByteBuffer damaged = *written;
    // Flipping bit 0x40 changes exactly one byte. Offset 1 is the empty message's length, 3 is
    // source[1] inside the copy, 13 is the 0x01 of the literal bytes, and the last offset is
    // inside the final F32.
    damaged[row.offset] ^= 0x40;
    EXPECT_EQ(verify_nodes(source_path, damaged, nodes).error().to_string(), row.message) << row.offset;
  }
  // Dropping the final byte makes the prepared side end early, which is reported as a read error
  // rather than a value mismatch.
  ByteBuffer short_file(written->begin(), written->end() - 1);
  EXPECT_EQ(verify_nodes(source_path, short_file, nodes).error().to_string(), "failed to fill whole buffer");
}

TEST(ConversionPlan, OddPayloadAndCancelStopTheCopy) {
  // The FP16 field spans 32769 bytes, an odd count that cannot be split into halves.
  const fs::path source_path = write_file("source.bin", halves_source(32769 * 3));
  std::vector<PlanNode> odd;
  odd.push_back(PlanNode::bytes({0x01}));
  odd.push_back(PlanNode::fp16({9, 2, 0, 0, 32769}));
  auto written = write_nodes(source_path, odd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "FP16 payload byte count");
  EXPECT_EQ(read_file(test_dir() / "out.bin"), ByteBuffer{0x01});  // nothing of the payload was written

  CancelFlag cancel;
  // Cancellation is requested before the copy starts, so not even the first of the 65536 bytes
  // reaches the file.
  cancel.request_cancel();
  std::vector<PlanNode> copy;
  copy.push_back(PlanNode::copy({1, 2, 0, 0, 65536}));
  EXPECT_EQ(write_nodes(source_path, copy, cancel).error().to_string(), "Model preparation cancelled");
  EXPECT_TRUE(read_file(test_dir() / "out.bin").empty());
}

TEST(ConversionPlan, OutputKeepsEveryByteAcrossBlocksAndFlushes) {
  // Pieces from 1 byte to 300 KiB over about 20 MiB: block edges and flushed stretches
  // fall inside pieces and between them.
  const ByteBuffer bytes = halves_source(20 * 1048576 + 12345);
  const fs::path path = test_dir() / "gathered.bin";
  {
    // The scope destroys the PlanOutput before the file is read back.
    PlanOutput output(std::move(*platform::FileHandle::create_new(path)));
    size_t at = 0;
    // Piece sizes run 1, 4, 13, 40, 121, 364 and so on, staying between 1 and 307201 bytes.
    for (size_t piece = 1; at < bytes.size(); piece = piece * 3 % 307201 + 1) {
      // The last piece is clipped to whatever remains.
      const size_t n = std::min(piece, bytes.size() - at);
      ASSERT_TRUE(output.write({bytes.data() + at, n}));
      at += n;
      // position counts every byte accepted so far, including bytes not yet flushed.
      EXPECT_EQ(output.position(), at);
    }
    ASSERT_TRUE(output.finish());
  }
  EXPECT_EQ(read_file(path), bytes);

  // Dropped unfinished, as after a failure: what was written is in the file.
  const fs::path dropped = test_dir() / "dropped.bin";
  {
    PlanOutput output(std::move(*platform::FileHandle::create_new(dropped)));
    // 1 MiB plus 3 bytes, so the file ends part way into a block.
    ASSERT_TRUE(output.write({bytes.data(), 1048576 + 3}));
  }
  EXPECT_EQ(read_file(dropped), ByteBuffer(bytes.begin(), bytes.begin() + 1048576 + 3));
}

}  // namespace
}  // namespace tamberlin
