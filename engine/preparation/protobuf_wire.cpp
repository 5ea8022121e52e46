/*
 * Scans protobuf-encoded files field by field, recording each field's absolute offsets instead of
 * its bytes, and encodes the small fields that replace or join existing ones. WireReader keeps a
 * position that callers move with seek and that every read advances. scan_fields and
 * read_file_varint drive that position, and locate_graph uses two scans to reach an ONNX model's
 * graph and its fields. Every offset and length is checked against the end of the enclosing
 * message, and field counts and in-memory reads are capped, so oversized declared lengths fail
 * instead of allocating.
 */
#include "engine/preparation/protobuf_wire.h"

#include <algorithm>
#include <cstring>

namespace tamberlin {
namespace {

// A window refill reads up to this many bytes, starting at the read position.
constexpr size_t kWindowBytes = 65536;
// Reads at least this long skip the window.
constexpr size_t kDirectReadBytes = 16384;

bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

}  // namespace

WireReader::WireReader(platform::FileHandle file) : file_(std::move(file)) {}

Result<WireReader> WireReader::open(const std::filesystem::path& path) {
  auto file = platform::FileHandle::open_read(path);
  if (!file) return fail(std::move(file.error()));
  // A model is a regular file: a FIFO, socket or device in its place is refused unread.
  auto size = file->regular_size();
  if (!size) return fail(std::move(size.error()));
  if (!*size) return fail(platform::not_regular_file_error());
  return WireReader(std::move(*file));
}

Result<void> WireReader::read_exact(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  // This may wrap when the position lies before the window. The first test of the condition below
  // rejects that case before the value is used.
  const uint64_t in_window = position_ - window_start_;
  if (position_ >= window_start_ && in_window + buffer.size() <= window_length_) {
    std::memcpy(buffer.data(), window_.data() + in_window, buffer.size());
    position_ += buffer.size();
    return {};
  }
  // A large read that misses the window goes straight to the file and leaves the window untouched,
  // so a later small read near the old window can still hit it.
  if (buffer.size() >= kDirectReadBytes) {
    auto got = file_.read_at(position_, buffer);
    if (!got) return fail(std::move(got.error()));
    if (*got != buffer.size()) return fail(platform::end_of_file_error());
    position_ += buffer.size();
    return {};
  }
  // Otherwise the window is refilled from the read position, so it always starts at the bytes
  // being read. A refill cut short by the end of the file is an end-of-file error.
  window_.resize(kWindowBytes);
  auto got = file_.read_at(position_, window_);
  if (!got) return fail(std::move(got.error()));
  window_start_ = position_;
  window_length_ = *got;
  if (window_length_ < buffer.size()) return fail(platform::end_of_file_error());
  std::memcpy(buffer.data(), window_.data(), buffer.size());
  position_ += buffer.size();
  return {};
}

Result<uint64_t> read_file_varint(WireReader& file, uint64_t bound) {
  uint64_t value = 0;
  // Each byte carries seven payload bits, least significant group first: bytes 0xAC 0x02 give 0x2C
  // | (2 << 7) = 300. The bound is checked before every byte, so a varint cannot run past its
  // message.
  for (unsigned index = 0; index < 10; ++index) {
    if (file.position() >= bound) return fail("Truncated protobuf");
    std::uint8_t byte = 0;
    if (auto read = file.read_exact({&byte, 1}); !read) return fail(std::move(read.error()));
    // The tenth byte supplies only bit 63. A continuation bit there would make the varint longer
    // than 64 bits can hold.
    if (index == 9) {
      if (byte & 0x80) return fail("Invalid varint");
      return value | (static_cast<uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) == 0) return value;
  }
  return fail("Invalid varint");  // not reached: the tenth byte always returns
}

Result<std::vector<ProtoField>> scan_fields(WireReader& file, uint64_t start, uint64_t end) {
  std::vector<ProtoField> fields;
  file.seek(start);
  while (file.position() < end) {
    // The cap bounds the vector's memory when a message is packed with tiny fields.
    if (fields.size() >= kMaxProtoFields) return fail("Too many protobuf fields");
    ProtoField field;
    field.header_start = file.position();
    auto key = read_file_varint(file, end);
    if (!key) return fail(std::move(key.error()));
    field.number = *key >> 3;
    // A key is number << 3 | wire type; for example, key 0x3A is field 7, length-delimited.
    field.wire_type = *key & 7;
    if (field.number == 0) return fail("Invalid protobuf tag");
    field.value_start = file.position();
    // Only wire types 0 (varint), 1 (64-bit), 2 (length-delimited) and 5 (32-bit) are accepted.
    // The group types 3 and 4 end the scan with an error.
    switch (field.wire_type) {
      case 0: {
        auto value = read_file_varint(file, end);
        if (!value) return fail(std::move(value.error()));
        field.value_end = file.position();
        break;
      }
      case 1:
        if (add_overflows(field.value_start, 8, field.value_end)) return fail("Field overflow");
        break;
      case 2: {
        auto length = read_file_varint(file, end);
        if (!length) return fail(std::move(length.error()));
        // For length-delimited values, value_start moves past the length varint so that it marks
        // the payload itself.
        field.value_start = file.position();
        if (add_overflows(field.value_start, *length, field.value_end)) return fail("Field overflow");
        break;
      }
      case 5:
        if (add_overflows(field.value_start, 4, field.value_end)) return fail("Field overflow");
        break;
      default:
        return fail("Unsupported protobuf wire type");
    }
    // The overflow checks keep value_end exact, so this one comparison catches every value that
    // would reach past the message.
    if (field.value_end > end) return fail("Truncated protobuf field");
    fields.push_back(field);
    // The position is set explicitly because fixed-width and length-delimited values are skipped,
    // not read, during the scan.
    file.seek(field.value_end);
  }
  return fields;
}

Result<ByteBuffer> read_bounded_bytes(WireReader& file, uint64_t start, uint64_t end) {
  // Any in-memory copy of a range is capped at kMaxBoundedRead bytes, and a reversed range is
  // refused.
  if (end < start || end - start > kMaxBoundedRead) return fail("Unbounded protobuf metadata");
  ByteBuffer bytes(end - start);
  file.seek(start);
  if (auto read = file.read_exact(bytes); !read) return fail(std::move(read.error()));
  return bytes;
}

Result<ModelLayout> locate_graph(WireReader& file) {
  auto length = file.length();
  if (!length) return fail(std::move(length.error()));
  auto top_level = scan_fields(file, 0, *length);
  if (!top_level) return fail(std::move(top_level.error()));
  std::vector<ProtoField> graphs;
  for (const ProtoField& field : *top_level) {
    if (field.number == 7 && field.wire_type == 2) graphs.push_back(field);
  }
  // ModelProto's graph is field 7. Zero graphs or several graphs are refused rather than picking
  // one.
  if (graphs.size() != 1) return fail("Expected one ONNX graph");
  auto graph_fields = scan_fields(file, graphs[0].value_start, graphs[0].value_end);
  if (!graph_fields) return fail(std::move(graph_fields.error()));
  return ModelLayout{std::move(*top_level), graphs[0], std::move(*graph_fields)};
}

void put_varint(uint64_t value, ByteBuffer& buffer) {
  // Example: 300 is written as 0xAC (the low seven bits plus the continuation bit) followed by
  // 0x02.
  while (value >= 0x80) {
    buffer.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  buffer.push_back(static_cast<std::uint8_t>(value));
}

ByteBuffer field_header(uint64_t field_number, uint64_t length) {
  ByteBuffer header;
  put_varint((field_number << 3) | 2, header);
  put_varint(length, header);
  return header;
}

void put_varint_field(uint64_t field_number, uint64_t value, ByteBuffer& buffer) {
  // Shifting the number left by three leaves wire type 0, the varint type.
  put_varint(field_number << 3, buffer);
  put_varint(value, buffer);
}

void put_bytes_field(uint64_t field_number, uint64_t wire_type, std::span<const std::uint8_t> bytes,
                     ByteBuffer& buffer) {
  put_varint((field_number << 3) | wire_type, buffer);
  // Fixed-width types 1 and 5 carry no length, so for them the bytes must already be exactly 8 or
  // 4 long.
  if (wire_type == 2) put_varint(bytes.size(), buffer);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

void put_bytes_field(uint64_t field_number, uint64_t wire_type, std::string_view text, ByteBuffer& buffer) {
  put_bytes_field(field_number, wire_type,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  buffer);
}

}  // namespace tamberlin
