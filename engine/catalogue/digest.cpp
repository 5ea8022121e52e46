/*
 * Wraps OpenSSL's EVP digest interface. The constructor allocates a context and starts SHA-256,
 * update adds bytes, and finish_hex ends the digest and writes it as text. Any OpenSSL failure
 * aborts the process instead of returning an error, so callers never see a partial digest.
 */
#include "engine/catalogue/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tamberlin {
namespace {

EVP_MD_CTX* as_context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// OpenSSL only fails here when memory runs out or the library is broken.
void require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

void Sha256::ContextDeleter::operator()(void* context) const { EVP_MD_CTX_free(as_context(context)); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) std::abort();
  // The context is owned by context_, so ContextDeleter frees it even if the process does not
  // abort here.
  require(EVP_DigestInit_ex(as_context(context_.get()), EVP_sha256(), nullptr));
}

void Sha256::update(std::span<const uint8_t> bytes) {
  require(EVP_DigestUpdate(as_context(context_.get()), bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view bytes) {
  require(EVP_DigestUpdate(as_context(context_.get()), bytes.data(), bytes.size()));
}

std::string Sha256::finish_hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(as_context(context_.get()), digest, &length));
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two characters: 0xa7 gives kDigits[10] = 'a', then kDigits[7] = '7'.
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

}  // namespace tamberlin
