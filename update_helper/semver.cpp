/*
 * Parses, prints and orders semantic versions of the form MAJOR.MINOR.PATCH with optional "-"
 * pre-release and "+" build identifiers. parse_semver walks the text left to right through
 * parse_number and parse_identifiers, which each consume from one shared string_view and fail with
 * a message naming the part being parsed. Leftover text is then reported after the last part read.
 * compare_versions orders by the three numbers, then pre-release, then build metadata, using
 * compare_identifiers for the two identifier lists.
 */
#include "update_helper/semver.h"

#include <algorithm>
#include <cstdio>

namespace tamberlin::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(const std::string& s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The next character quoted as a Rust `char` prints in debug form: 'v', '\'', '\\',
// '\n', '\0', '\u{7f}', 'é'. The text comes from a JSON string, so it is UTF-8.
std::string describe_char(std::string_view rest) {
  const auto c = static_cast<unsigned char>(rest.front());
  // The sequence length comes from the lead byte alone and is clipped to what is left of the text.
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  n = std::min(n, rest.size());
  // The lead byte keeps only its payload bits: a two-byte lead keeps the low 5 bits since 0x7F >>
  // 2 is 0x1F, and a three-byte lead keeps 4 bits with 0x0F.
  uint32_t code = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) code = (code << 6) | (static_cast<unsigned char>(rest[i]) & 0x3F);
  switch (code) {
    case 0: return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", static_cast<unsigned>(code));
    return buf;
  }
  return "'" + std::string(rest.substr(0, n)) + "'";
}

Result<uint64_t> parse_number(std::string_view& rest, std::string_view what) {
  // On any failure rest is left where it was; it advances only once the number is accepted.
  if (rest.empty()) return fail("unexpected end of input while parsing " + std::string(what));
  if (!is_digit(rest.front()))
    return fail("unexpected character " + describe_char(rest) + " while parsing " + std::string(what));
  size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  // The leading-zero check comes before the value, so "01" fails as a leading zero; a lone "0" is
  // allowed.
  if (n > 1 && rest.front() == '0') return fail("invalid leading zero in " + std::string(what));
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned d = static_cast<unsigned>(rest[i] - '0');
    // value * 10 + d fits only while value is at most (UINT64_MAX - d) / 10, so
    // 18446744073709551616 fails at its last digit.
    if (value > (UINT64_MAX - d) / 10) return fail("value of " + std::string(what) + " exceeds u64::MAX");
    value = value * 10 + d;
  }
  rest.remove_prefix(n);
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view& rest, std::string_view what, bool pre) {
  std::vector<std::string> out;
  while (true) {
    size_t n = 0;
    while (n < rest.size() && is_ident_char(rest[n])) ++n;
    // An empty segment, as in "1.0.0-" or "1.0.0-alpha..1", is refused.
    if (n == 0) return fail("empty identifier segment in " + std::string(what));
    std::string id(rest.substr(0, n));
    // Only numeric pre-release identifiers refuse leading zeros; build metadata may hold "007".
    if (pre && id.size() > 1 && id.front() == '0' && is_numeric(id))
      return fail("invalid leading zero in " + std::string(what));
    out.push_back(std::move(id));
    rest.remove_prefix(n);
    // Stops at the first character that is neither an identifier character nor a dot; the caller
    // decides whether what follows is "+" or an error.
    if (rest.empty() || rest.front() != '.') return out;
    rest.remove_prefix(1);
  }
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_numeric(a[i]), bn = is_numeric(b[i]);
    if (an && bn) {
      // No leading zeros in pre-release numbers: longer means larger. Build numbers may
      // have them; compare without them, then by length.
      auto strip = [](const std::string& s) { return std::string_view(s).substr(std::min(s.find_first_not_of('0'), s.size())); };
      auto sa = strip(a[i]), sb = strip(b[i]);
      if (sa.size() != sb.size()) return sa.size() <=> sb.size();
      if (auto c = sa.compare(sb); c != 0) return c <=> 0;
      // Equal values such as "7" and "007" are split by full length, so "007" sorts after "7" and
      // distinct identifiers never compare equal.
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below an alphanumeric one.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  // When one list is a prefix of the other, the longer one is greater: alpha sorts before alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release is greater than the same numbers with one: 1.0.0-rc.1 sorts
  // before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata also takes part, and here having none sorts first, so 1.0.0 sorts before
  // 1.0.0+1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  std::string_view rest = text;
  SemVer v;
  auto major = parse_number(rest, "major version number");
  if (!major) return std::unexpected(major.error());
  // "1" fails as an unexpected end of input, while "1x" names the character 'x'.
  if (rest.empty() || rest.front() != '.')
    return fail(rest.empty() ? "unexpected end of input while parsing major version number"
                             : "unexpected character " + describe_char(rest) + " after major version number");
  rest.remove_prefix(1);
  auto minor = parse_number(rest, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (rest.empty() || rest.front() != '.')
    return fail(rest.empty() ? "unexpected end of input while parsing minor version number"
                             : "unexpected character " + describe_char(rest) + " after minor version number");
  rest.remove_prefix(1);
  auto patch = parse_number(rest, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // Pre-release has to come before build: in "1.0.0+b-c" the '-' is an identifier character, so
  // "b-c" is all build metadata.
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    auto pre = parse_identifiers(rest, "pre-release identifier", true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    auto build = parse_identifiers(rest, "build metadata", false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (!rest.empty()) {
    // Leftover text is blamed on the last part read: "1.0.0-a_b" fails with unexpected character
    // '_' after pre-release identifier.
    std::string after = v.build.empty() ? (v.pre.empty() ? "patch version number" : "pre-release identifier") : "build metadata";
    return fail("unexpected character " + describe_char(rest) + " after " + after);
  }
  return v;
}

}  // namespace tamberlin::updater
