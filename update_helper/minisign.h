// minisign signatures over an installer's bytes: strict base64, the public-key and
// signature file formats, and verification of prehashed (BLAKE2b-512) Ed25519 signatures
// with the global signature over the trusted comment. Legacy signatures are refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update_helper/error.h"

namespace tamberlin::updater {

// Standard alphabet, canonical "=" padding, nothing else allowed (no white space, no
// non-zero trailing bits).
Result<std::vector<uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const uint8_t> bytes);

// Fails with the position of the first byte that is not valid UTF-8.
Result<std::string> utf8_text(std::span<const uint8_t> bytes);

struct MinisignPublicKey {
  std::array<uint8_t, 2> algorithm{};
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// A comment line, then the base64 key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// An untrusted comment line, the signature line, the trusted comment line and the global
// signature line.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// Key ids, prehashed algorithm, signature over BLAKE2b-512 of the bytes, global signature.
Result<> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                         std::span<const uint8_t> bytes);

}  // namespace tamberlin::updater
