// The delivery configuration built into the update helper: the product and platform it
// installs for, the delivery service, the identity an installer must show and the public
// key that signs installers. Read and checked at every start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "update_helper/error.h"
#include "update_helper/job.h"

namespace tamberlin::updater {

struct Config {
  bool fixture = false;
  std::string product;
  std::string bundle_id;
  std::string endpoint;
  std::string target;
  std::string arch;
  Channel default_channel = Channel::Stable;
  std::string installer_product_name;
  std::string installer_file_description;
  std::string installer_original_filename;
  std::string updater_public_key;  // base64 of a minisign public-key file
  std::vector<std::string> trusted_root_public_keys_pem;
  std::string initial_product_keyset_jws;
};

// The built-in JSON text (two-space indentation, a line feed after the closing brace).
std::string_view embedded_config_text();

// Reads and checks a configuration text: identity, no fixture configuration, and the
// endpoint against the delivery URL rule.
Result<Config> parse_config(std::string_view text);

Result<Config> load_embedded_config();

}  // namespace tamberlin::updater
