/*
 * Decodes and checks minisign public-key and signature texts, then verifies an installer's bytes
 * against them with libsodium. Text is split into lines, with a trailing carriage return dropped
 * from each line. Each base64 line is trimmed of blanks and tabs, strictly decoded and held to an
 * exact byte length, and the fixed fields are then copied out by offset. Verification checks the
 * key ids and the prehashed algorithm tag, then the Ed25519 signature over the BLAKE2b-512 digest
 * of the bytes, then the global signature over that signature followed by the trusted comment.
 * Standard base64 encoding and a strict UTF-8 check are offered alongside.
 */
#include "update_helper/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tamberlin::updater {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kInvalidEncoding[] = "Invalid encoding in minisign data";
constexpr char kUnsupported[] = "This signature algorithm is not supported by this implementation";

// A symbol's position in the alphabet is its 6-bit value; -1 marks any byte outside it, '='
// included, so padding has to be split off before lookup.
int symbol_value(char c) {
  size_t i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

// Empty text gives no lines, and a final line feed adds no empty last line: "a\nb\n" gives two
// lines, because the loop stops once nothing remains.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Only blanks and tabs are trimmed; any other white space stays in the line and then fails
// decoding.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A base64 line of exactly `size` bytes, or the encoding error.
Result<std::vector<uint8_t>> decode_line(std::string_view line, size_t size) {
  // Any decode failure or wrong length turns into the one generic encoding error, so the symbol
  // and offset detail from decode_base64 is not passed on.
  auto bytes = decode_base64(trim(line));
  if (!bytes || bytes->size() != size) return fail(kInvalidEncoding);
  return bytes;
}

// Both the "Ed" and "ED" tags pass at parse time; verify_minisign later refuses all but "ED".
bool is_minisign_algorithm(const uint8_t* a) {
  return (a[0] == 'E' && a[1] == 'd') || (a[0] == 'E' && a[1] == 'D');
}

// sodium_init runs once, on first use; the function-local static is initialised thread-safely, and
// a failed result is remembered rather than retried.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::vector<uint8_t>> decode_base64(std::string_view text) {
  std::vector<uint8_t> out;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string_view body = text.substr(0, text.size() - padding);
  // Symbols are checked before length, so the first bad byte's offset is reported even when the
  // length is also wrong.
  for (size_t i = 0; i < body.size(); ++i) {
    if (symbol_value(body[i]) < 0)
      return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(body[i])) + ", offset " +
                  std::to_string(i) + ".");
  }
  // The padded length must be a multiple of four, so "QQ=" fails here while "QQ==" goes on.
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  if (body.size() % 4 == 1) return fail("Invalid input length.");
  // Each symbol shifts 6 bits into acc, and each time 8 or more bits are pending one byte is taken
  // from the top of them; higher bits that fall off acc are already emitted. Four symbols give 24
  // bits and three bytes with bits back at 0; a two-symbol body gives 12 bits, one byte and 4 bits
  // left over.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero so that each byte string has only one accepted encoding; with a
  // two-symbol body the 4 low bits of the last symbol must all be clear.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body.back())) + ", offset " +
                std::to_string(body.size() - 1) + ".");
  return out;
}

// Each group of up to three bytes is packed into 24 bits and written as four symbols, with '=' for
// symbols past the input: one byte gives two symbols and "==", and two bytes give three symbols
// and "=".
std::string encode_base64(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

Result<std::string> utf8_text(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t c = bytes[i];
    // need is the number of continuation bytes the lead byte calls for; 0x80 to 0xC1 and 0xF5 to
    // 0xFF are never valid leads and fail at once as a one-byte sequence.
    size_t need = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 99;
    if (need == 99) return fail("invalid utf-8 sequence of 1 bytes from index " + std::to_string(i));
    size_t k = 1;
    for (; k <= need; ++k) {
      // A sequence cut off by the end of the input is reported as incomplete rather than invalid.
      if (i + k >= bytes.size()) return fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
      uint8_t b = bytes[i + k];
      bool ok = (b & 0xC0) == 0x80;
      // Second-byte limits rule out overlong forms after E0 and F0, UTF-16 surrogates after ED,
      // and code points above U+10FFFF after F4.
      if (k == 1 && c == 0xE0) ok = ok && b >= 0xA0;
      if (k == 1 && c == 0xED) ok = ok && b < 0xA0;
      if (k == 1 && c == 0xF0) ok = ok && b >= 0x90;
      if (k == 1 && c == 0xF4) ok = ok && b < 0x90;
      // k counts the bytes looked at after the lead: E2 followed by 41 fails at k = 1 as "invalid
      // utf-8 sequence of 1 bytes from index i".
      if (!ok)
        return fail("invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i));
    }
    i += need + 1;
  }
  // The bytes are copied unchanged once every sequence has checked out.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // The first, comment line is never read; only the second line is decoded, and it must hold 42
  // bytes: 2 algorithm, 8 key id, 32 key.
  if (lines.size() < 2) return fail(kInvalidEncoding);
  auto bytes = decode_line(lines[1], 42);
  if (!bytes) return std::unexpected(bytes.error());
  const uint8_t* b = bytes->data();
  // Only the "Ed" tag is taken for a key.
  if (!(b[0] == 'E' && b[1] == 'd')) return fail(kUnsupported);
  MinisignPublicKey key;
  std::copy_n(b, 2, key.algorithm.begin());
  std::copy_n(b + 2, 8, key.key_id.begin());
  std::copy_n(b + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto lines = split_lines(text);
  // Needs at least four lines, the third starting with the trusted-comment prefix; the untrusted
  // first line is ignored and lines past the fourth are not read.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return fail(kInvalidEncoding);
  // 74 bytes split as 2 algorithm, 8 key id and 64 signature; the global signature line decodes to
  // 64 bytes with no header.
  auto bytes = decode_line(lines[1], 74);
  if (!bytes) return std::unexpected(bytes.error());
  auto global = decode_line(lines[3], 64);
  if (!global) return std::unexpected(global.error());
  const uint8_t* b = bytes->data();
  if (!is_minisign_algorithm(b)) return fail(kUnsupported);
  MinisignSignature sig;
  std::copy_n(b, 2, sig.algorithm.begin());
  std::copy_n(b + 2, 8, sig.key_id.begin());
  std::copy_n(b + 10, 64, sig.signature.begin());
  // The comment keeps the rest of its line exactly, with no trimming, because the global signature
  // is checked over these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->data(), 64, sig.global_signature.begin());
  return sig;
}

Result<> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                         std::span<const uint8_t> bytes) {
  // A libsodium setup failure is reported as a failed verification.
  if (!sodium_ready()) return fail("The signature verification failed");
  if (key.key_id != signature.key_id) return fail("The signature was created with a different key than the one provided");
  // Signatures tagged "Ed" parse but are refused here.
  if (!(signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D')) return fail("Unexpected signature algorithm");
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // Unkeyed BLAKE2b with the 64-byte output; the static_assert pins the digest size that the
  // detached signature is checked over.
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail("The signature verification failed");
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so an
  // edited comment fails here even when the file signature holds.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return fail("The signature verification failed");
  return {};
}

}  // namespace tamberlin::updater
