/*
 * Builds single encoded protobuf fields for tests, each in a fresh buffer through the wire
 * writers, and cat joins any number of them in order into one message body.
 */
#include "tests/support/protobuf_builders.h"

#include <cstring>

namespace tamberlin::testing {

ByteBuffer cat(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const ByteBuffer& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

ByteBuffer varint_field(uint64_t number, uint64_t value) {
  ByteBuffer out;
  put_varint_field(number, value, out);
  return out;
}

ByteBuffer text_field(uint64_t number, std::string_view text) {
  ByteBuffer out;
  // Wire type 2 is length-delimited, so text and nested message bodies take the same path;
  // message_field differs only in taking raw bytes.
  put_bytes_field(number, 2, text, out);
  return out;
}

ByteBuffer float_field(uint64_t number, float value) {
  ByteBuffer bits(4), out;
  std::memcpy(bits.data(), &value, 4);
  put_bytes_field(number, 5, bits, out);
  return out;
}

ByteBuffer message_field(uint64_t number, const ByteBuffer& body) {
  ByteBuffer out;
  put_bytes_field(number, 2, body, out);
  return out;
}

}  // namespace tamberlin::testing
