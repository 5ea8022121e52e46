// Reading and writing the protobuf wire format straight from and to files: fields of a
// message are listed by their file offsets without reading their values, so model files
// of any size are scanned in bounded memory; the encoders build the few new fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/file_io.h"

namespace tamberlin {

using ByteBuffer = std::vector<std::uint8_t>;

// A positioned reader over an open file with a small read-ahead window; large reads go
// straight to the file.
class WireReader {
 public:
  explicit WireReader(platform::FileHandle file);
  static Result<WireReader> open(const std::filesystem::path& path);

  uint64_t position() const { return position_; }
  void seek(uint64_t offset) { position_ = offset; }
  Result<uint64_t> length() const { return file_.size(); }
  // Reads exactly buffer.size() bytes; a file that ends first is an end-of-file error.
  Result<void> read_exact(std::span<std::uint8_t> buffer);

 private:
  platform::FileHandle file_;
  uint64_t position_ = 0;
  ByteBuffer window_;
  uint64_t window_start_ = 0;
  size_t window_length_ = 0;
};

// One field of a scanned message; all offsets are absolute file offsets.
struct ProtoField {
  uint64_t number = 0;
  uint64_t wire_type = 0;
  uint64_t header_start = 0;  // first byte of the key
  uint64_t value_start = 0;   // first byte of the value (after the length for wire type 2)
  uint64_t value_end = 0;     // one past the value's last byte

  friend bool operator==(const ProtoField&, const ProtoField&) = default;
};

// The top-level fields of an ONNX model file, its single graph field and the graph's fields.
struct ModelLayout {
  std::vector<ProtoField> top_level;
  ProtoField graph;
  std::vector<ProtoField> graph_fields;
};

inline constexpr size_t kMaxProtoFields = 200000;
inline constexpr uint64_t kMaxBoundedRead = 67108864;

// Lists the fields of the message in [start, end); leaves the position after the last field.
Result<std::vector<ProtoField>> scan_fields(WireReader& file, uint64_t start, uint64_t end);
// Reads one varint at the current position; bytes at or past `bound` are outside the message.
Result<uint64_t> read_file_varint(WireReader& file, uint64_t bound);
// Reads the range [start, end) into memory (at most 64 MiB).
Result<ByteBuffer> read_bounded_bytes(WireReader& file, uint64_t start, uint64_t end);
// Finds the one graph (field 7, length-delimited) of an ONNX model file and scans it.
Result<ModelLayout> locate_graph(WireReader& file);

void put_varint(uint64_t value, ByteBuffer& buffer);
// Key of (field_number << 3) | 2 followed by the varint of length.
ByteBuffer field_header(uint64_t field_number, uint64_t length);
void put_varint_field(uint64_t field_number, uint64_t value, ByteBuffer& buffer);
// Key, then (wire type 2 only) the byte length, then the bytes.
void put_bytes_field(uint64_t field_number, uint64_t wire_type, std::span<const std::uint8_t> bytes,
                     ByteBuffer& buffer);
void put_bytes_field(uint64_t field_number, uint64_t wire_type, std::string_view text, ByteBuffer& buffer);

template <typename T>
Result<T> require_present(std::optional<T> value, std::string_view message) {
  if (!value) return fail(std::string(message));
  return std::move(*value);
}

}  // namespace tamberlin
