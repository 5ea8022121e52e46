#include <gtest/gtest.h>

#include "update_helper/delivery_config.h"
#include "update_helper/delivery_url.h"
#include "update_helper/minisign.h"

namespace tamberlin::updater {
namespace {

TEST(DeliveryUrl, AppliesTheRuleToEachForm) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://updates.qorv.app", nullptr},
      {"HTTPS://updates.qorv.app/path", nullptr},
      {"https://updates.qorv.app:8443/a?channel=beta", nullptr},
      {"https://@updates.qorv.app", nullptr},
      {"https://127.0.0.1/", nullptr},
      {"https://[::1]:443/", nullptr},
      {"https:\\\\updates.qorv.app", nullptr},
      {" https://updates.qorv.app ", nullptr},
      {"http://updates.qorv.app", "Delivery URL must use HTTPS"},
      {"ftp://updates.qorv.app", "Delivery URL must use HTTPS"},
      {"javascript:alert(1)", "Delivery URL must use HTTPS"},
      {"file:///etc/passwd", "Delivery URL must use HTTPS"},
      {"https://user@updates.qorv.app", "Unsafe delivery URL"},
      {"https://:secret@updates.qorv.app", "Unsafe delivery URL"},
      {"https://user:secret@updates.qorv.app", "Unsafe delivery URL"},
      {"https://evil@good.example@updates.qorv.app", "Unsafe delivery URL"},
      {"https://updates.qorv.app#", "Unsafe delivery URL"},
      {"https://updates.qorv.app/#frag", "Unsafe delivery URL"},
      {"https://us\ter@updates.qorv.app", "Unsafe delivery URL"},
      {"updates.qorv.app", "relative URL without a base"},
      {"/relative/path", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@", "empty host"},
      {"https://updates.qorv.app:99999", "invalid port number"},
      {"https://updates.qorv.app:44x", "invalid port number"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://upd<ates.example/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto result = check_delivery_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(result) << c.url << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error().to_string(), c.error) << c.url;
    }
  }
}

TEST(DeliveryConfig, BuiltInTextLoadsWithItsIdentity) {
  std::string_view text = embedded_config_text();
  EXPECT_TRUE(text.starts_with("{\n  \"product\": \"tamberlin\",\n"));
  EXPECT_TRUE(text.ends_with("\"installer_file_description\": \"Tamberlin Windows x64 installer\"\n}\n"));
  auto config = load_embedded_config();
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_FALSE(config->fixture);
  EXPECT_EQ(config->bundle_id, "app.qorv.tamberlin.windows");
  EXPECT_EQ(config->default_channel, Channel::Stable);
  EXPECT_EQ(config->installer_original_filename, "Tamberlin-Setup.exe");
  EXPECT_EQ(config->updater_public_key.size(), 152u);
  ASSERT_EQ(config->trusted_root_public_keys_pem.size(), 1u);
  EXPECT_EQ(config->trusted_root_public_keys_pem[0].size(), 112u);
  EXPECT_EQ(config->initial_product_keyset_jws.size(), 1495u);
  // The built-in public key is a well-formed minisign key file.
  auto key_file = decode_base64(config->updater_public_key);
  ASSERT_TRUE(key_file);
  EXPECT_EQ(key_file->size(), 114u);
  EXPECT_TRUE(parse_minisign_public_key(std::string(key_file->begin(), key_file->end())));
}

TEST(DeliveryConfig, RefusesWrongIdentityFixturesAndBadEndpoints) {
  const std::string base(embedded_config_text());
  const std::string endpoint = "\"" + load_embedded_config()->endpoint + "\"";
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {replaced("\"x86_64\"", "\"x86\""), "Unexpected delivery identity"},
      {replaced("\"tamberlin\"", "\"Tamberlin\""), "Unexpected delivery identity"},
      {replaced("\"windows\",", "\"linux\","), "Unexpected delivery identity"},
      {replaced("{\n", "{\n  \"fixture\": true,\n"),
       "Loopback fixture configuration requires a build with the test-fixture feature"},
      {replaced("{\n", "{\n  \"fixture\": 1,\n"), "invalid type: integer `1`, expected a boolean"},
      {replaced("  \"bundle_id\": \"app.qorv.tamberlin.windows\",\n", ""), "missing field `bundle_id`"},
      {replaced("{\n", "{\n  \"arch\": \"x86_64\",\n"), "duplicate field `arch`"},
      {replaced("\"stable\"", "\"lts\""), "unknown variant `lts`"},
      {replaced("\"trusted_root_public_keys_pem\": [", "\"trusted_root_public_keys_pem\": \"x\", \"z\": ["),
       "invalid type: string \"x\", expected a sequence"},
      {replaced(endpoint, "\"http://updates.qorv.app\""), "Delivery URL must use HTTPS"},
      {replaced(endpoint, "\"https://a:b@updates.qorv.app\""), "Unsafe delivery URL"},
      {replaced(endpoint, "\"updates.qorv.app\""), "relative URL without a base"},
      {base + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_FALSE(config) << c.error;
    EXPECT_NE(config.error().to_string().find(c.error), std::string::npos) << config.error().to_string();
  }
  auto with_false = parse_config(replaced("{\n", "{\n  \"fixture\": false,\n"));
  EXPECT_TRUE(with_false) << with_false.error().to_string();
}

}  // namespace
}  // namespace tamberlin::updater
