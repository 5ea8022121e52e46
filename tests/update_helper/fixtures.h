// Test fixtures of the update helper: minisign keys and signatures made with libsodium,
// small PE images with a version resource, temporary folders and the test configuration.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "update_helper/delivery_config.h"

namespace tamberlin::updater::testing {

struct TestKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
  // base64 of the minisign public-key file.
  std::string public_key_file_base64() const;
};
TestKey make_key();

struct SignOptions {
  std::string trusted_comment = "timestamp:1700000000\tfile:Tamberlin-Setup.exe\tprehashed";
  bool prehashed = true;
};
// The signature file's text.
std::string sign_file_text(const TestKey& key, const std::vector<uint8_t>& bytes, const SignOptions& options = {});
// base64 of the signature file, as the job carries it.
std::string sign(const TestKey& key, const std::vector<uint8_t>& bytes, const SignOptions& options = {});

struct StringTable {
  std::string key;  // such as "040904b0"
  std::vector<std::pair<std::string, std::u16string>> strings;
};
struct PeSpec {
  uint16_t machine = 0x014C;
  bool version_resource = true;
  std::vector<std::pair<uint16_t, uint16_t>> translations = {{0x0409, 0x04B0}};
  std::vector<StringTable> tables;
};
// The strings a correct installer for `version` carries.
PeSpec installer_spec(const std::string& version = "1.4.0");
std::vector<uint8_t> build_pe(const PeSpec& spec);
std::u16string u16(const std::string& ascii);

// The built-in configuration with a test public key.
Config test_config(const TestKey& key);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace tamberlin::updater::testing
