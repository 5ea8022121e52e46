// Hand-made protobuf messages for the model-file tests: each builder returns one encoded
// field, and `cat` joins them into a message body.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "engine/preparation/protobuf_wire.h"

namespace tamberlin::testing {

ByteBuffer cat(std::initializer_list<ByteBuffer> parts);
ByteBuffer varint_field(uint64_t number, uint64_t value);
ByteBuffer text_field(uint64_t number, std::string_view text);
// A fixed 32-bit field holding the float's bits.
ByteBuffer float_field(uint64_t number, float value);
ByteBuffer message_field(uint64_t number, const ByteBuffer& body);

}  // namespace tamberlin::testing
