#include "engine/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tamberlin {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Computes the SHA-256 of a file with OpenSSL's EVP interface over plain POSIX reads, returning
// lowercase hex. Fd closes the descriptor and the unique_ptr frees the digest context on every
// return path, including the failures.
Result<std::string> sha256_file_hex(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  std::vector<unsigned char> buffer(65536);
  while (true) {
    ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported as an error.
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // A read of zero bytes is end of file; a short read just feeds fewer bytes to the digest.
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two characters, high nibble first: the byte 0xA7 gives "a7", so 32 SHA-256
  // bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace tamberlin
