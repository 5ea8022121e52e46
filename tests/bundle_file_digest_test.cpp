/*
 * Checks that sha256_file_hex, which reads a file and returns its SHA-256 as hex, matches
 * OpenSSL's one-shot SHA256 over the same bytes. Sizes run from empty to several multiples of
 * 65536, and a missing file must fail with the system's error text.
 */
#include "engine/catalogue/bundle_files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "tests/support/ort_test_bundle.h"

namespace tamberlin {
namespace {

// Lowercase hex of a one-shot digest; each snprintf writes two digits plus a NUL into the next
// three bytes, so the final NUL ends the 65-byte buffer.
std::string one_shot_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(FileDigest, HashesWholeFilesAcrossBufferBoundaries) {
  std::string folder = testing::fresh_test_folder("digest");
  // Zero, and sizes just below, at and just above multiples of 65536, so any read split at such a
  // boundary still has to cover every byte.
  for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(3 * 65536)}) {
    std::string bytes(size, '\0');
    // The byte pattern depends on the size as well as the index, so no two files share contents.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xFF);
    std::string path = folder + "/f" + std::to_string(size);
    std::ofstream(path, std::ios::binary) << bytes;
    auto digest = sha256_file_hex(path);
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(*digest, one_shot_hex(bytes)) << size;
  }
  // Pins the empty file's digest to a fixed constant, so the check does not rest on the one-shot
  // helper alone.
  EXPECT_EQ(*sha256_file_hex(folder + "/f0"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = sha256_file_hex(folder + "/absent");
  ASSERT_FALSE(missing);
  // The error carries the bare system message, with no os error suffix.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

}  // namespace
}  // namespace tamberlin
