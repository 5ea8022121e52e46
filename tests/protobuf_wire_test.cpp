/*
 * Tests the protobuf wire helpers used on ONNX model files. The encoders write keys, varints and
 * fields into a ByteBuffer. A WireReader opened on a file reads varints, field lists with their
 * offsets, bounded byte ranges and the one top-level graph field. Each reading test writes its
 * bytes to a temporary file first, since WireReader opens a path.
 */
#include "engine/preparation/protobuf_wire.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Truncates any earlier file of that name, so reusing a name replaces its bytes.
fs::path write_temp(const std::string& name, const ByteBuffer& bytes) {
  const fs::path dir = testing::test_temp_dir();
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Each call rewrites the same scan.bin before opening it.
WireReader open_bytes(const ByteBuffer& bytes) {
  auto reader = WireReader::open(write_temp("scan.bin", bytes));
  EXPECT_TRUE(reader.has_value());
  return std::move(*reader);
}

// A key is field number times 8 plus wire type: field 1 with type 2 is 0x0A, followed by length 13
// (0x0D) and the text.
TEST(ProtobufWire, Encoders) {
  ByteBuffer a;
  put_bytes_field(1, 2, "decoder_noise", a);
  ByteBuffer expected_a{0x0A, 0x0D};
  for (char c : std::string("decoder_noise")) expected_a.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(a, expected_a);
  ByteBuffer b;
  // 256 is 2 × 128, so its varint is 0x80 (low seven bits 0, more to come) then 0x02.
  put_varint_field(1, 256, b);
  EXPECT_EQ(b, (ByteBuffer{0x08, 0x80, 0x02}));
  ByteBuffer c;
  // Field 14 with type 0 gives 14 × 8 = 112, which is 0x70.
  put_varint_field(14, 1, c);
  EXPECT_EQ(c, (ByteBuffer{0x70, 0x01}));
  ByteBuffer d;
  // Wire type 5 gives the key 4 × 8 + 5 = 0x25, and the four bytes follow with no length.
  put_bytes_field(4, 5, ByteBuffer{1, 2, 3, 4}, d);  // fixed width: no length
  EXPECT_EQ(d, (ByteBuffer{0x25, 1, 2, 3, 4}));
  // field_header writes a type 2 key and the length: 5 × 8 + 2 = 0x2A, then 90 as 0x5A.
  EXPECT_EQ(field_header(5, 90), (ByteBuffer{0x2A, 0x5A}));
  EXPECT_EQ(field_header(11, 37), (ByteBuffer{0x5A, 0x25}));
  EXPECT_EQ(field_header(13, 25), (ByteBuffer{0x6A, 0x19}));
  ByteBuffer zero, big;
  put_varint(0, zero);
  put_varint(~uint64_t{0}, big);
  EXPECT_EQ(zero, ByteBuffer{0x00});
  // All 64 bits set need ten varint bytes: nine carry seven bits each, and the tenth carries the
  // last bit.
  EXPECT_EQ(big, (ByteBuffer{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(ProtobufWire, ReadsVarints) {
  const ByteBuffer nine_ff(9, 0xFF);
  auto ten = [&](uint8_t last) {
    ByteBuffer b = nine_ff;
    b.push_back(last);
    return b;
  };
  // bound is the most bytes the read may take; when the bytes stop before the varint ends, or the
  // bound does, the result is "Truncated protobuf".
  const struct {
    ByteBuffer bytes;
    uint64_t bound;
    Result<uint64_t> expected;
  } rows[] = {
      {{0x00}, 1, 0},
      {{0x80, 0x02}, 2, 256},
      {ten(0x01), 10, ~uint64_t{0}},
      {ten(0x7E), 10, ~uint64_t{0} >> 1},  // only the lowest bit of the tenth byte counts
      {ten(0x80), 10, fail("Invalid varint")},
      {{0x80, 0x02}, 1, fail("Truncated protobuf")},
      {{}, 0, fail("Truncated protobuf")},
  };
  for (const auto& row : rows) {
    WireReader reader = open_bytes(row.bytes);
    EXPECT_EQ(read_file_varint(reader, row.bound), row.expected);
  }
}

TEST(ProtobufWire, ScansFieldsWithOffsets) {
  // varint 1=150, fixed64 2, bytes 3="abc", fixed32 4
  const ByteBuffer bytes{0x08, 0x96, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x1A, 0x03, 'a', 'b', 'c', 0x25, 1, 2, 3, 4};
  WireReader reader = open_bytes(bytes);
  auto fields = scan_fields(reader, 0, bytes.size());
  ASSERT_TRUE(fields) << fields.error().to_string();
  const std::vector<ProtoField> expected{
      {1, 0, 0, 1, 3}, {2, 1, 3, 4, 12}, {3, 2, 12, 14, 17}, {4, 5, 17, 18, 22}};
  EXPECT_EQ(*fields, expected);
  // A scan leaves the reader at the end of the range.
  EXPECT_EQ(reader.position(), bytes.size());
  // An empty range, at any offset, gives no fields and no error.
  auto empty = scan_fields(reader, 5, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ProtobufWire, RefusesMalformedMessages) {
  const struct {
    const char* what;
    ByteBuffer bytes;
    const char* message;
  } rows[] = {
      {"key cut by the range end", {0x08, 0x01, 0x80}, "Truncated protobuf"},
      {"length past the end", {0x0A, 0x05, 'a', 'b'}, "Truncated protobuf field"},
      {"fixed64 past the end", {0x09, 1, 2, 3}, "Truncated protobuf field"},
      {"field number 0", {0x02, 0x00}, "Invalid protobuf tag"},
      {"group start", {0x0B, 0x0C}, "Unsupported protobuf wire type"},
      {"group end", {0x0C}, "Unsupported protobuf wire type"},
      {"wire type 6", {0x0E}, "Unsupported protobuf wire type"},
      {"wire type 7", {0x0F}, "Unsupported protobuf wire type"},
      {"length overflows", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "Field overflow"},
  };
  for (const auto& row : rows) {
    WireReader reader = open_bytes(row.bytes);
    auto fields = scan_fields(reader, 0, row.bytes.size());
    ASSERT_FALSE(fields) << row.what;
    EXPECT_EQ(fields.error().to_string(), row.message) << row.what;
  }
}

TEST(ProtobufWire, FieldCountLimit) {
  ByteBuffer bytes;
  // kMaxProtoFields + 1 two-byte fields: a range of kMaxProtoFields of them passes, and the full
  // range is refused.
  for (size_t i = 0; i < kMaxProtoFields + 1; ++i) bytes.insert(bytes.end(), {0x08, 0x00});
  WireReader reader = open_bytes(bytes);
  EXPECT_TRUE(scan_fields(reader, 0, 2 * kMaxProtoFields));
  auto over = scan_fields(reader, 0, bytes.size());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Too many protobuf fields");
}

TEST(ProtobufWire, BoundedReads) {
  const fs::path path = write_temp("big.bin", {});
  // Makes the file one byte longer than kMaxBoundedRead without writing its bytes.
  ASSERT_EQ(::truncate(path.c_str(), kMaxBoundedRead + 1), 0);
  auto reader = WireReader::open(path);
  ASSERT_TRUE(reader);
  // The arguments are start and end offsets: 1 to kMaxBoundedRead + 1 reads exactly the limit.
  auto exact = read_bounded_bytes(*reader, 1, kMaxBoundedRead + 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxBoundedRead);
  // One byte over the limit, or an end before the start, is refused before any read; an empty
  // range reads nothing.
  EXPECT_EQ(read_bounded_bytes(*reader, 0, kMaxBoundedRead + 1).error().to_string(), "Unbounded protobuf metadata");
  EXPECT_EQ(read_bounded_bytes(*reader, 2, 1).error().to_string(), "Unbounded protobuf metadata");
  EXPECT_EQ(read_bounded_bytes(*reader, 3, 3)->size(), 0u);
  // A range within the limit that runs past the end of the file fails while reading, with the
  // reader's own message.
  EXPECT_EQ(read_bounded_bytes(*reader, kMaxBoundedRead, kMaxBoundedRead + 2).error().to_string(),
            "failed to fill whole buffer");
  fs::remove(path);
}

TEST(ProtobufWire, LocatesTheOneGraph) {
  // The graph is field 7 with type 2 (0x3A), holding one field 1 with type 2.
  const ByteBuffer graph{0x3A, 0x04, 0x0A, 0x02, 0x22, 0x00};  // graph { node { } }
  const ByteBuffer ir{0x08, 0x08};
  auto join = [](std::initializer_list<ByteBuffer> parts) {
    ByteBuffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  {
    // The trailing 0x38 is field 7 as a varint, which is not taken as a second graph.
    WireReader reader = open_bytes(join({ir, graph, ByteBuffer{0x38, 0x01}}));  // field 7 as a varint is no graph
    auto layout = locate_graph(reader);
    ASSERT_TRUE(layout) << layout.error().to_string();
    EXPECT_EQ(layout->top_level.size(), 3u);
    // Offsets are counted from the start of the file: the graph key is at 2 after the two ir
    // bytes, and its inner field runs from 4 to 8.
    EXPECT_EQ(layout->graph, (ProtoField{7, 2, 2, 4, 8}));
    EXPECT_EQ(layout->graph_fields, (std::vector<ProtoField>{{1, 2, 4, 6, 8}}));
  }
  // No graph, two graphs, and field 7 only as a varint each fail with the same message.
  for (const ByteBuffer& bytes : {join({ir}), join({graph, graph}), join({ir, ByteBuffer{0x38, 0x01}})}) {
    WireReader reader = open_bytes(bytes);
    EXPECT_EQ(locate_graph(reader).error().to_string(), "Expected one ONNX graph");
  }
}

TEST(ProtobufWire, RequirePresent) {
  // A present value comes back unchanged; an absent one becomes an error carrying the given text.
  EXPECT_EQ(require_present(std::optional<int>(3), "Node op"), 3);
  EXPECT_EQ(require_present(std::optional<int>(), "Node op").error().to_string(), "Node op");
}

}  // namespace
}  // namespace tamberlin
