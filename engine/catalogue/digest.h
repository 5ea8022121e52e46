// SHA-256 through OpenSSL, written as the engine writes every digest: 64 lowercase
// hexadecimal characters, high nibble first.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tamberlin {

// An incremental SHA-256 computation; owns its OpenSSL context.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far, as lowercase hexadecimal text.
  std::string finish_hex();

 private:
  struct ContextDeleter {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, ContextDeleter> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace tamberlin
