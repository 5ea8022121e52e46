/*
 * A strict JSON reader. A recursive-descent Parser builds a JsonValue tree and records, for each
 * value, the line and column where it ended. The free functions then read typed fields from that
 * tree, with error text that names the value found and its position. Strings are checked for valid
 * UTF-8 and their escapes are decoded, including surrogate pairs. Numbers keep their source text
 * and are classified only when read. Nesting depth is capped so recursion stays bounded.
 */
#include "update_helper/json_reader.h"

#include "update_helper/utf8.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tamberlin::updater {
namespace {

// Each '{' or '[' adds one level; opening a 129th nested container fails before recursing.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view bytes) : in_(bytes) {}

  Result<JsonValue> document() {
    skip_blank();
    auto value = parse_value(0);
    if (!value) return value;
    skip_blank();
    if (pos_ < in_.size()) return error_here("trailing characters", 1);
    return value;
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  // All movement goes through here so line counts stay right. line_start_ is the index just after
  // the newline, so pos_ - line_start_ counts the bytes already consumed on the current line.
  void advance() {
    if (in_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  // Only the four JSON whitespace bytes are skipped.
  void skip_blank() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  // Position of the byte just consumed (or of the next one, with `ahead`).
  std::unexpected<Error> error_here(std::string message, size_t ahead = 0) const {
    // Example: with line_start_ 10 and the bad byte at index 12 not yet consumed, pos_ 12 plus
    // ahead 1 gives column 3. A result of 0, at a line start with ahead 0, is clamped to 1.
    size_t column = pos_ - line_start_ + ahead;
    if (column == 0) column = 1;
    return fail(message + " at line " + std::to_string(line_) + " column " + std::to_string(column));
  }

  void mark_end(JsonValue& value) const {
    value.line = line_;
    // After the value's last byte is consumed, this is that byte's 1-based column; "true" at a
    // line start ends with pos_ 4, giving column 4.
    value.column = pos_ > line_start_ ? pos_ - line_start_ : 1;
  }

  Result<JsonValue> parse_value(int depth) {
    if (at_end()) return error_here("EOF while parsing a value");
    char c = peek();
    JsonValue value;
    // The depth check comes before the bracket is consumed, so the error points at the bracket
    // itself; scalars add no depth.
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxDepth) return error_here("recursion limit exceeded", 1);
      return c == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::String;
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      value.text = std::move(*text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      value.kind = JsonValue::Kind::Number;
      auto text = parse_number();
      if (!text) return std::unexpected(text.error());
      value.text = std::move(*text);
    } else if (!literal("true", value, JsonValue::Kind::Bool, true) &&
               !literal("false", value, JsonValue::Kind::Bool, false) &&
               !literal("null", value, JsonValue::Kind::Null, false)) {
      return error_here("expected value", 1);
    }
    mark_end(value);
    return value;
  }

  // Matches a prefix only: the bytes after the word are judged by the caller's next step, so a
  // top-level "truex" fails as trailing characters.
  bool literal(std::string_view word, JsonValue& value, JsonValue::Kind kind, bool flag) {
    if (in_.substr(pos_, word.size()) != word) return false;
    for (size_t i = 0; i < word.size(); ++i) advance();
    value.kind = kind;
    value.boolean = flag;
    return true;
  }

  // Grammar: an optional minus, then a lone 0 or digits not starting with 0, then an optional
  // fraction and exponent, each needing at least one digit. "01", "1." and "1e" are refused; "-0"
  // and "1E+5" are kept. The text is returned unchanged.
  Result<std::string> parse_number() {
    size_t start = pos_;
    if (peek() == '-') advance();
    if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) return error_here("invalid number", 1);
    if (peek() == '0') {
      advance();
      if (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) return error_here("invalid number", 1);
    } else {
      while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) return error_here("invalid number", 1);
      while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) return error_here("invalid number", 1);
      while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  // Reads four hex digits of either case, most significant first; "00e9" gives 233.
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error_here("EOF while parsing a string");
      char c = peek();
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return error_here("invalid escape", 1);
      v = v * 16 + static_cast<uint32_t>(d);
      advance();
    }
    return v;
  }

  // Length of a valid UTF-8 sequence at pos_, or 0.
  size_t utf8_length() const {
    auto b = [&](size_t i) { return pos_ + i < in_.size() ? static_cast<unsigned char>(in_[pos_ + i]) : 0u; };
    unsigned c = b(0);
    auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Expects pos_ on the opening quote. Raw bytes below 0x20 are refused, ASCII is copied as is and
  // multi-byte sequences are validated before copying.
  Result<std::string> parse_string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return error_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string", 1);
      if (c == '\\') {
        advance();
        if (at_end()) return error_here("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto unit = hex4();
            if (!unit) return std::unexpected(unit.error());
            uint32_t cp = *unit;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (in_.substr(pos_, 2) != "\\u") return error_here("unexpected end of hex escape");
              advance();
              advance();
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return error_here("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      size_t n = utf8_length();
      if (n == 0) return error_here("invalid unicode code point", 1);
      out.append(in_.substr(pos_, n));
      for (size_t i = 0; i < n; ++i) advance();
    }
  }

  // Items share the array's depth. After a comma, a closing bracket is refused, so "[1,]" fails at
  // the ']', and "[1 2]" fails at the 2.
  Result<JsonValue> parse_array(int depth) {
    JsonValue value;
    value.kind = JsonValue::Kind::Array;
    advance();
    skip_blank();
    if (!at_end() && peek() == ']') {
      advance();
      mark_end(value);
      return value;
    }
    while (true) {
      auto item = parse_value(depth);
      if (!item) return item;
      value.items.push_back(std::move(*item));
      skip_blank();
      if (at_end()) return error_here("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        mark_end(value);
        return value;
      }
      if (peek() != ',') return error_here("expected `,` or `]`", 1);
      advance();
      skip_blank();
      if (!at_end() && peek() == ']') return error_here("trailing comma", 1);
    }
  }

  // Members keep their source order and repeated keys are all stored; record_fields is what
  // rejects a repeated known field.
  Result<JsonValue> parse_object(int depth) {
    JsonValue value;
    value.kind = JsonValue::Kind::Object;
    advance();
    skip_blank();
    if (!at_end() && peek() == '}') {
      advance();
      mark_end(value);
      return value;
    }
    while (true) {
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != '"') return error_here("key must be a string", 1);
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      skip_blank();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != ':') return error_here("expected `:`", 1);
      advance();
      skip_blank();
      auto member = parse_value(depth);
      if (!member) return member;
      value.members.emplace_back(std::move(*key), std::move(*member));
      skip_blank();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        mark_end(value);
        return value;
      }
      if (peek() != ',') return error_here("expected `,` or `}`", 1);
      advance();
      skip_blank();
      if (!at_end() && peek() == '}') return error_here("trailing comma", 1);
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

// The text has already passed the number grammar, so any '.', 'e' or 'E' means a fraction or
// exponent.
bool is_integer_text(const std::string& text) {
  return text.find_first_of(".eE") == std::string::npos;
}

// How the reader holds a number: an unsigned integer, a negative integer, or (with a fraction
// or exponent, -0, or beyond the 64-bit ranges) a double.
enum class NumberKind { Unsigned, Negative, Float };

// Examples: "18446744073709551615" is Unsigned, and one more overflows from_chars and becomes
// Float. "-9223372036854775808" has n = 2^63 and is Negative. "-0" has n 0 and is Float.
NumberKind number_kind(const std::string& text) {
  if (!is_integer_text(text)) return NumberKind::Float;
  const bool negative = text.front() == '-';
  const char* digits = text.data() + (negative ? 1 : 0);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits, text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return NumberKind::Float;
  if (!negative) return NumberKind::Unsigned;
  if (n == 0 || n > (uint64_t{1} << 63)) return NumberKind::Float;
  return NumberKind::Negative;
}

// The shortest text that reads back as the same double, spelled as the reader prints
// floating-point values: 1.5, 1000.0, 0.001, 1e20, 1.8446744073709552e19, -0.0.
std::string float_text(const std::string& number) {
  // to_chars with no precision gives the shortest round-trip digits, and signbit keeps "-0" as
  // "-0.0". For 1000, "1e+03" gives digits "1" and kk 4; k is 3, so the result is "1000.0".
  const double value = std::strtod(number.c_str(), nullptr);
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string sci(buf, end);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  std::erase(digits, '.');
  const int length = static_cast<int>(digits.size());
  // The exponent belongs to the first digit, so adding 1 counts the digits before the point. For
  // 0.001, "1e-03" gives kk -2, and the third branch below returns "0." + "00" + "1".
  const int kk = std::stoi(sci.substr(e + 1)) + 1;  // position of the decimal point
  const int k = kk - length;
  // Whole numbers with at most 16 integer digits are padded with zeros; larger ones fall to
  // exponent form, so 1e20 (kk 21, one digit) prints as "1e20".
  if (k >= 0 && kk <= 16) return out + digits + std::string(static_cast<size_t>(k), '0') + ".0";
  if (kk > 0 && kk <= 16) return out + digits.substr(0, kk) + "." + digits.substr(kk);
  if (kk > -5 && kk <= 0) return out + "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  if (length == 1) return out + digits + "e" + std::to_string(kk - 1);
  return out + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
}

}  // namespace

// A fresh Parser per call, so no position or line state carries between documents.
Result<JsonValue> parse_json(std::string_view bytes) { return Parser(bytes).document(); }

// Uses the end position stored by mark_end, not where the value started.
Error json_error(std::string message, const JsonValue& at) {
  return Error(message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column));
}

// Integers are quoted as written. Others are re-spelled by float_text, so "1e2" is reported as
// floating point `100.0`.
Error json_type_error(const JsonValue& value, std::string_view expected) {
  std::string what;
  switch (value.kind) {
    case JsonValue::Kind::Null: what = "null"; break;
    case JsonValue::Kind::Bool: what = value.boolean ? "boolean `true`" : "boolean `false`"; break;
    case JsonValue::Kind::Number:
      what = number_kind(value.text) == NumberKind::Float ? "floating point `" + float_text(value.text) + "`"
                                                          : "integer `" + value.text + "`";
      break;
    case JsonValue::Kind::String: what = "string \"" + value.text + "\""; break;
    case JsonValue::Kind::Array: what = "sequence"; break;
    case JsonValue::Kind::Object: what = "map"; break;
  }
  return json_error("invalid type: " + what + ", expected " + std::string(expected), value);
}

Result<std::string> json_string(const JsonValue& value, std::string_view expected) {
  if (value.kind != JsonValue::Kind::String) return fail(json_type_error(value, expected));
  return value.text;
}

Result<bool> json_bool(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Bool) return fail(json_type_error(value, "a boolean"));
  return value.boolean;
}

// Kind is checked first, so fractions, exponents and integers beyond 64 bits fail as type errors.
// For "-5", from_chars leaves n at 0, and the Negative check refuses it. With max UINT32_MAX,
// "4294967296" fails as an invalid value.
Result<uint64_t> json_unsigned(const JsonValue& value, uint64_t max, std::string_view expected) {
  if (value.kind != JsonValue::Kind::Number || number_kind(value.text) == NumberKind::Float)
    return fail(json_type_error(value, expected));
  uint64_t n = 0;
  std::from_chars(value.text.data(), value.text.data() + value.text.size(), n);
  if (number_kind(value.text) == NumberKind::Negative || n > max)
    return fail(json_error("invalid value: integer `" + value.text + "`, expected " + std::string(expected), value));
  return n;
}

Result<std::vector<const JsonValue*>> record_fields(const JsonValue& value, const RecordShape& shape) {
  std::string record = "struct " + std::string(shape.name);
  std::vector<const JsonValue*> out(shape.fields.size(), nullptr);
  // An array needs between `required` and fields.size() items, mapped by position; missing
  // trailing optional entries stay null, and extra items fail as trailing characters.
  if (value.kind == JsonValue::Kind::Array && shape.accepts_array) {
    size_t n = value.items.size();
    if (n < shape.required)
      return fail(json_error("invalid length " + std::to_string(n) + ", expected " + record + " with " +
                                 std::to_string(shape.fields.size()) + " elements",
                             value));
    if (n > shape.fields.size()) return fail(json_error("trailing characters", value));
    for (size_t i = 0; i < n; ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.kind != JsonValue::Kind::Object) return fail(json_type_error(value, record));
  // Unknown keys are ignored. A known key seen twice fails at its second value. Required fields
  // are the first `required` names in the list.
  for (const auto& [key, member] : value.members) {
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (key != shape.fields[i]) continue;
      if (out[i]) return fail(json_error("duplicate field `" + key + "`", member));
      out[i] = &member;
    }
  }
  for (size_t i = 0; i < shape.required; ++i)
    if (!out[i]) return fail(json_error("missing field `" + std::string(shape.fields[i]) + "`", value));
  return out;
}

// An object must have exactly one member. Its key is matched as a name at the object's position,
// then its value must be null. Names compare exactly, so "Beta" is an unknown variant.
Result<size_t> json_variant(const JsonValue& value, const std::vector<std::string_view>& names) {
  if (value.kind == JsonValue::Kind::Object) {
    // {"name": null}: the name is read first, then its value must be null.
    if (value.members.size() != 1) return fail(json_error("expected value", value));
    JsonValue key;
    key.kind = JsonValue::Kind::String;
    key.text = value.members.front().first;
    key.line = value.line;
    key.column = value.column;
    auto index = json_variant(key, names);
    if (!index) return index;
    const JsonValue& unit = value.members.front().second;
    if (unit.kind != JsonValue::Kind::Null) return fail(json_type_error(unit, "unit"));
    return index;
  }
  if (value.kind != JsonValue::Kind::String) return fail(json_error("expected value", value));
  for (size_t i = 0; i < names.size(); ++i)
    if (value.text == names[i]) return i;
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) list += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return fail(json_error("unknown variant `" + value.text + "`, expected one of " + list, value));
}

}  // namespace tamberlin::updater
