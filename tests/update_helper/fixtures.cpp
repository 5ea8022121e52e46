#include "tests/update_helper/fixtures.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "update_helper/minisign.h"

namespace tamberlin::updater::testing {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void pad4(std::vector<uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

// One node of a version-information block: header, key, value and children.
std::vector<uint8_t> version_node(const std::string& key, const std::vector<uint8_t>& value, uint16_t value_length,
                                  uint16_t type, const std::vector<std::vector<uint8_t>>& children) {
  std::vector<uint8_t> out(6, 0);
  for (char c : key) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  pad4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    pad4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  put16(out, 0, static_cast<uint32_t>(out.size()));
  put16(out, 2, value_length);
  put16(out, 4, type);
  return out;
}

std::vector<uint8_t> version_block(const PeSpec& spec) {
  std::vector<uint8_t> fixed(52, 0);
  put32(fixed, 0, 0xFEEF04BD);
  put32(fixed, 4, 0x00010000);
  std::vector<std::vector<uint8_t>> tables;
  for (const auto& table : spec.tables) {
    std::vector<std::vector<uint8_t>> strings;
    for (const auto& [name, text] : table.strings) {
      std::vector<uint8_t> value;
      for (char16_t u : text) {
        value.push_back(static_cast<uint8_t>(u));
        value.push_back(static_cast<uint8_t>(u >> 8));
      }
      value.push_back(0);
      value.push_back(0);
      strings.push_back(version_node(name, value, static_cast<uint16_t>(text.size() + 1), 1, {}));
    }
    tables.push_back(version_node(table.key, {}, 0, 1, strings));
  }
  std::vector<std::vector<uint8_t>> children{version_node("StringFileInfo", {}, 0, 1, tables)};
  if (!spec.translations.empty()) {
    std::vector<uint8_t> value;
    for (auto [lang, cp] : spec.translations) {
      value.push_back(static_cast<uint8_t>(lang));
      value.push_back(static_cast<uint8_t>(lang >> 8));
      value.push_back(static_cast<uint8_t>(cp));
      value.push_back(static_cast<uint8_t>(cp >> 8));
    }
    auto var = version_node("Translation", value, static_cast<uint16_t>(value.size()), 0, {});
    children.push_back(version_node("VarFileInfo", {}, 0, 1, {var}));
  }
  return version_node("VS_VERSION_INFO", fixed, 52, 0, children);
}

}  // namespace

std::string TestKey::public_key_file_base64() const {
  std::vector<uint8_t> line{'E', 'd'};
  line.insert(line.end(), id.begin(), id.end());
  line.insert(line.end(), public_key.begin(), public_key.end());
  std::string text = "untrusted comment: minisign public key for tests\n" + encode_base64(line) + "\n";
  return encode_base64(std::vector<uint8_t>(text.begin(), text.end()));
}

TestKey make_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  TestKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.id.data(), key.id.size());
  return key;
}

std::string sign_file_text(const TestKey& key, const std::vector<uint8_t>& bytes, const SignOptions& options) {
  std::vector<uint8_t> message = bytes;
  if (options.prehashed) {
    message.assign(crypto_generichash_BYTES_MAX, 0);
    crypto_generichash(message.data(), message.size(), bytes.data(), bytes.size(), nullptr, 0);
  }
  std::array<uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.secret_key.data());
  std::vector<uint8_t> line{'E', static_cast<uint8_t>(options.prehashed ? 'D' : 'd')};
  line.insert(line.end(), key.id.begin(), key.id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  std::vector<uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), key.secret_key.data());
  return "untrusted comment: signature from test key\n" + encode_base64(line) + "\ntrusted comment: " +
         options.trusted_comment + "\n" + encode_base64(std::vector<uint8_t>(global.begin(), global.end())) + "\n";
}

std::string sign(const TestKey& key, const std::vector<uint8_t>& bytes, const SignOptions& options) {
  std::string text = sign_file_text(key, bytes, options);
  return encode_base64(std::vector<uint8_t>(text.begin(), text.end()));
}

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

PeSpec installer_spec(const std::string& version) {
  PeSpec spec;
  spec.tables.push_back({"040904b0",
                         {{"ProductName", u16("Tamberlin")},
                          {"OriginalFilename", u16("Tamberlin-Setup.exe")},
                          {"ProductVersion", u16(version)},
                          {"FileDescription", u16("Tamberlin Windows x64 installer")}}});
  return spec;
}

std::vector<uint8_t> build_pe(const PeSpec& spec) {
  const bool pe32plus = spec.machine == 0x8664;
  const size_t optional_size = pe32plus ? 240 : 224;
  const size_t section_table = 0x40 + 24 + optional_size;
  const uint32_t rsrc_rva = 0x1000, rsrc_file = 0x200;

  std::vector<uint8_t> rsrc;
  if (spec.version_resource) {
    rsrc.assign(0x58, 0);
    put16(rsrc, 0x0E, 1);  // root: one id entry, type 16
    put32(rsrc, 0x10, 16);
    put32(rsrc, 0x14, 0x80000000u | 0x18);
    put16(rsrc, 0x18 + 0x0E, 1);  // names: id 1
    put32(rsrc, 0x28, 1);
    put32(rsrc, 0x2C, 0x80000000u | 0x30);
    put16(rsrc, 0x30 + 0x0E, 1);  // languages: 0x409, data entry at 0x48
    put32(rsrc, 0x40, 0x409);
    put32(rsrc, 0x44, 0x48);
    auto block = version_block(spec);
    put32(rsrc, 0x48, rsrc_rva + 0x58);
    put32(rsrc, 0x4C, static_cast<uint32_t>(block.size()));
    rsrc.insert(rsrc.end(), block.begin(), block.end());
  } else {
    rsrc.assign(16, 0);  // an empty resource directory
  }
  while (rsrc.size() % 0x200) rsrc.push_back(0);

  std::vector<uint8_t> image(rsrc_file, 0);
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3C, 0x40);
  image[0x40] = 'P';
  image[0x41] = 'E';
  put16(image, 0x44, spec.machine);
  put16(image, 0x46, 1);
  put16(image, 0x54, static_cast<uint32_t>(optional_size));
  put16(image, 0x56, 0x0102);
  size_t optional = 0x58;
  put16(image, optional, pe32plus ? 0x20b : 0x10b);
  size_t count_at = optional + (pe32plus ? 108 : 92);
  put32(image, count_at, 16);
  put32(image, count_at + 4 + 16, rsrc_rva);
  put32(image, count_at + 4 + 20, static_cast<uint32_t>(rsrc.size()));
  std::memcpy(&image[section_table], ".rsrc", 5);
  put32(image, section_table + 8, static_cast<uint32_t>(rsrc.size()));
  put32(image, section_table + 12, rsrc_rva);
  put32(image, section_table + 16, static_cast<uint32_t>(rsrc.size()));
  put32(image, section_table + 20, rsrc_file);
  image.insert(image.end(), rsrc.begin(), rsrc.end());
  return image;
}

Config test_config(const TestKey& key) {
  auto config = load_embedded_config();
  if (!config) throw std::runtime_error(config.error().to_string());
  config->updater_public_key = key.public_key_file_base64();
  return *config;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamberlin-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}
void write_text(const std::filesystem::path& path, const std::string& text) {
  write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tamberlin::updater::testing
