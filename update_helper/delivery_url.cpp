/*
 * Parses absolute URLs by a reduced form of WHATWG URL parsing and checks them against the
 * delivery rule. parse_url strips blanks and controls, takes the scheme and cuts off the fragment
 * and query. For URLs with an authority it then splits off userinfo, port and host. parse_host
 * handles bracketed IPv6, opaque hosts of non-special schemes, and domains; domains are
 * percent-decoded, lower-cased, and turned into dotted IPv4 when their last label is numeric.
 * check_delivery_url adds the https, no-credentials and no-fragment rule on top.
 */
#include "update_helper/delivery_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tamberlin::updater {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Returns 0 to 15 for a hex digit of either case and -1 otherwise; callers also use it for decimal
// and octal digits by comparing the result against the radix.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Only well-formed escapes are decoded: "%4" at the end or "%zz" stays as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  static constexpr std::string_view forbidden = " #/:<>?@[\\]^|%";
  return c <= 0x1F || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Always returns at least one label. One trailing empty label, as in "1.2.3.4.", is dropped, so
// that host counts as four labels; empty labels elsewhere stay and later fail IPv4 parsing.
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// Decides whether a domain goes to IPv4 parsing: true when the last label is all decimal digits,
// or is "0x" followed only by hex digits. So "example.123" and a bare "0x" qualify, but
// "example.com" does not.
bool ends_in_number(std::string_view host) {
  auto labels = split_labels(host);
  std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x')
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  return false;
}

// Reads one IPv4 part: a "0x" prefix means hex, and a leading 0 on two or more characters means
// octal; otherwise the part is decimal. "0x" alone gives 0, and "08" fails since 8 is not below
// the radix.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Once the value passes 2^40 it is no longer accumulated, which keeps the multiply from
    // overflowing; the returned cap fails every range check in parse_ipv4.
    if (value > (uint64_t{1} << 40)) return uint64_t{1} << 40;  // far beyond any valid part
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  return value;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto labels = split_labels(host);
  if (labels.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto label : labels) {
    auto n = ipv4_number(label);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last part must be below 2^32 when alone, 2^24 after one part, 2^16 after two and 2^8 after
  // three.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// For brackets, inet_pton only validates the inner text, and the host is returned as given,
// brackets and spelling included. Non-special schemes keep an opaque host that allows '%', with no
// decoding or lower-casing.
Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    std::string inner(input.substr(1, input.size() - 2));
    std::array<unsigned char, 16> address{};
    if (inet_pton(AF_INET6, inner.c_str(), address.data()) != 1) return fail("invalid IPv6 address");
    return std::string(input);
  }
  if (!special) {
    for (unsigned char c : input)
      if (c != '%' && forbidden_domain_char(c)) return fail("invalid domain character");
    return std::string(input);
  }
  std::string domain = percent_decode(input);
  // Any non-ASCII byte after decoding is refused, so international names must already be in their
  // ASCII form.
  for (unsigned char c : domain)
    if (c >= 0x80) return fail("invalid international domain name");
  std::transform(domain.begin(), domain.end(), domain.begin(), lower);
  if (domain.empty()) return fail("empty host");
  for (unsigned char c : domain)
    if (forbidden_domain_char(c)) return fail("invalid domain character");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and blanks go; tabs and line breaks go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  ParsedUrl url;
  size_t colon = input.find(':');
  bool has_scheme = !input.empty() && is_alpha(input[0]) && colon != std::string::npos &&
                    std::all_of(input.begin(), input.begin() + static_cast<long>(colon), [](char c) {
                      return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
                    });
  if (!has_scheme) return fail("relative URL without a base");
  for (size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  bool special = is_special(url.scheme);

  // The fragment is cut first, so a '?' after '#' stays in the fragment. Even a bare "#" leaves
  // the fragment set, and check_delivery_url refuses it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // For special schemes a backslash counts as a slash, and any number of them may precede the
  // authority, so "https:example.com" and "https:\\\example.com" reach the same host. For file
  // URLs everything after the scheme, slashes included, becomes the path.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority;
  if (url.scheme == "file") {
    has_authority = false;  // host, if any, is never checked further for file URLs here
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else {
    has_authority = rest.starts_with("//");
    if (has_authority) rest.remove_prefix(2);
  }
  if (has_authority) {
    // The authority ends at the first slash; the rest, slash included, becomes the path, which may
    // be empty.
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    url.path = std::string(rest.substr(end));
    // The last '@' splits userinfo from host, so "a@b@host" has userinfo "a@b". The user name runs
    // to the first ':', and an empty password stays absent.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      size_t sep = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, sep));
      if (sep != std::string_view::npos && sep + 1 < userinfo.size())
        url.password = std::string(userinfo.substr(sep + 1));
      authority = authority.substr(at + 1);
      if (authority.empty()) return fail("empty host");
    }
    std::string_view host = authority;
    size_t close = authority.rfind(']');
    // A ':' inside brackets belongs to an IPv6 address, even when the ']' is missing.
    bool bracketed = authority.starts_with('[');
    // The port colon is searched only after the closing ']' of a bracketed host, so colons inside
    // IPv6 text are skipped. A bracketed host without ']' keeps its colons and then fails in
    // parse_host.
    size_t port_colon = bracketed && close == std::string_view::npos
                            ? std::string_view::npos
                            : authority.find(':', bracketed ? close : 0);
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      std::string_view port = authority.substr(port_colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return fail("invalid port number");
      // An empty port after ':' is allowed and leaves the port unset. The bound is checked after
      // each digit, so the value never exceeds 655359; "65536" and "0065536" fail, while "00080"
      // gives 80.
      if (!port.empty()) {
        uint32_t value = 0;
        for (char c : port) {
          value = value * 10 + static_cast<uint32_t>(c - '0');
          if (value > 65535) return fail("invalid port number");
        }
        url.port = static_cast<uint16_t>(value);
      }
    }
    if (host.empty()) {
      if (special) return fail("empty host");
    } else {
      auto parsed = parse_host(host, special);
      if (!parsed) return std::unexpected(parsed.error());
      url.host = std::move(*parsed);
    }
  } else {
    url.path = std::string(rest);
  }
  return url;
}

Result<ParsedUrl> check_delivery_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return url;
  if (url->scheme != "https") return fail("Delivery URL must use HTTPS");
  if (!url->username.empty() || url->password || url->fragment) return fail("Unsafe delivery URL");
  return url;
}

}  // namespace tamberlin::updater
