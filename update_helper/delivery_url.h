// The delivery URL rule: an update's delivery address must parse as an absolute URL
// (WHATWG URL parsing, no base), use https, and carry no user name, password or fragment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update_helper/error.h"

namespace tamberlin::updater {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;  // absent when empty
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Absolute URLs only. Host names must be ASCII (internationalised names in their
// "xn--" form); errors name the fault as "empty host", "invalid port number" and the like.
Result<ParsedUrl> parse_url(std::string_view text);

Result<ParsedUrl> check_delivery_url(std::string_view text);

}  // namespace tamberlin::updater
