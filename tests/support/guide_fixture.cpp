/*
 * Builds guide files byte by byte: an 8-byte little-endian header length, then the JSON header
 * padded with spaces, then the data pieces in order. A test edits members, data, header_length or
 * padding on the good file from good_guide_file, then calls bytes, which renders the header
 * through header.
 */
#include "tests/support/guide_fixture.h"

#include <algorithm>

namespace tamberlin::testing {

void GuideFileFixture::set(const std::string& key, const std::string& raw_json) {
  // Linear search for the first member with this key, so the member keeps its place when replaced;
  // a new key goes at the end.
  auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (found != members.end()) {
    found->second = raw_json;
  } else {
    members.emplace_back(key, raw_json);
  }
}

void GuideFileFixture::erase(const std::string& key) {
  // Removes every member with this key, not just the first.
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
}

std::string GuideFileFixture::header() const {
  std::string text = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) text += ",";
    // Keys and values go in without escaping; values are raw JSON text.
    text += "\"" + members[i].first + "\":" + members[i].second;
  }
  text += "}";
  // By default pads to a multiple of 8: a 13-character header gets (8 − 5) % 8 = 3 spaces, making
  // 16, and one already at 16 gets none.
  text.append(padding.value_or((8 - text.size() % 8) % 8), ' ');
  return text;
}

std::string GuideFileFixture::bytes() const {
  const std::string head = header();
  // A set header_length replaces only the length field; the header text stays as written.
  std::string out = le_bytes(header_length.value_or(head.size()), 8) + head;
  for (const std::string& piece : data) out += piece;
  return out;
}

std::vector<uint16_t> fixture_latents(uint64_t latent_count) {
  // 256 halves per latent.
  std::vector<uint16_t> halves(256 * latent_count);
  for (size_t i = 0; i < halves.size(); ++i) {
    // Exponents 1 to 29 and every sign: normal finite halves, never infinity or NaN.
    const uint16_t exponent = uint16_t(1 + (i * 7) % 29);
    // Sign is set on every third index. For example, i = 0 gives exponent 1, mantissa 0 and sign,
    // so 0x8400; i = 1 gives exponent 8, mantissa 37, no sign, so 0x2025.
    const uint16_t mantissa = uint16_t((i * 37) % 1024);
    const uint16_t sign = (i % 3 == 0) ? 0x8000 : 0;
    halves[i] = uint16_t(sign | (exponent << 10) | mantissa);
  }
  return halves;
}

// Builds one tensor entry; the shape is raw JSON text, such as "[1]".
std::string tensor_json(const std::string& dtype, const std::string& shape, uint64_t begin, uint64_t end) {
  return "{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" + std::to_string(begin) + "," +
         std::to_string(end) + "]}";
}

GuideFileFixture good_guide_file(uint64_t latent_count, uint64_t sample_count, uint32_t variant,
                                 const std::string& encoder_id) {
  GuideFileFixture f;
  // Offsets follow the data pieces: 4 bytes, 4 bytes, 8 bytes, then 256 × 2 bytes per latent, so
  // for L = 3 the latents span 16..1552.
  f.members = {
      {"__metadata__", "{\"tamberlin.encoder_id\":\"" + encoder_id + "\",\"format\":\"sa3.latents/1\"}"},
      {"schema", tensor_json("I32", "[1]", 0, 4)},
      {"variant", tensor_json("I32", "[1]", 4, 8)},
      {"sample_count", tensor_json("I64", "[1]", 8, 16)},
      {"latents", tensor_json("F16", "[1,256," + std::to_string(latent_count) + "]", 16, 16 + 512 * latent_count)},
  };
  // In the same order as the offsets above; the schema value is 1.
  f.data = {le_bytes(1, 4), le_bytes(variant, 4), le_bytes(sample_count, 8), le_halves(fixture_latents(latent_count))};
  return f;
}

std::string le_bytes(uint64_t value, int count) {
  std::string out;
  // Takes the low `count` bytes, least significant first: 0x0102 with count 4 gives 02 01 00 00.
  for (int i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string le_halves(const std::vector<uint16_t>& halves) {
  std::string out;
  out.reserve(2 * halves.size());
  // Each half becomes two bytes, low byte first.
  for (uint16_t h : halves) out += le_bytes(h, 2);
  return out;
}

}  // namespace tamberlin::testing
