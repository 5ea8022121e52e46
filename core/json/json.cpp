/*
 * Holds JSON values and converts them to and from text. Numbers are stored as their text, so a
 * parsed number is written back with its original spelling, while doubles and floats are spelled
 * by format_shortest. parse runs a fresh Reader over the text: parse_value dispatches on the first
 * byte, recurses into arrays and objects, and stamps each value with the position just after it.
 * Errors carry a line and column through at_position. write_value serializes compactly with indent
 * -1 or pretty with indent 2, quoting strings through write_quoted.
 */
#include <algorithm>
#include "core/json/json.h"

#include "core/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tamberlin::json {

// ---------------------------------------------------------------- values

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

Value Value::number_text(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::integer(int64_t n) { return number_text(std::to_string(n)); }
Value Value::unsigned_integer(uint64_t n) { return number_text(std::to_string(n)); }

Value Value::f64(double d) {
  // JSON has no spelling for NaN or infinity, so non-finite values become null rather than invalid
  // text.
  if (!std::isfinite(d)) return null();
  return number_text(format_f64(d));
}

Value Value::f32(float f) {
  if (!std::isfinite(f)) return null();
  return number_text(format_f32(f));
}

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

// Searching from the back means that when an object holds a key twice, the later member is the one
// found; a non-object finds nothing.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// An existing key is replaced in place, keeping its position among the members; only a new key is
// appended.
Value& Value::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return push_member(std::move(key), std::move(v));
}

Value& Value::push_member(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v), Position{}});
  return members_.back().value;
}

// ---------------------------------------------------------------- reader

namespace {

class Reader {
 public:
  Reader(std::string_view text, Duplicates duplicates) : s_(text), duplicates_(duplicates) {}

  Result<Value> read_document() {
    auto v = parse_value();
    if (!v) return v;
    skip_blanks();
    // Anything but blanks after the first value fails, so "1 2" is rejected.
    if (i_ < s_.size()) return peek_error("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  // Counts down at each opening bracket, and reaching zero fails: with limit L, the L-th nested
  // bracket is refused, so at most L-1 levels are read.
  int remaining_depth_ = kRecursionLimit;
  Duplicates duplicates_;

  // Line counting resumes from the last position asked for, since positions are asked
  // for in reading order: the whole text is scanned once, not once per value.
  mutable size_t counted_to_ = 0;
  mutable size_t counted_line_ = 1;
  mutable size_t counted_line_start_ = 0;

  // Columns are index minus line start. Since error_at passes the index after the byte just read
  // and peek_error the index after the byte looked at, both give that byte's 1-based column: in
  // "[1 2]", peek_error at '2' (index 3) asks for index 4, column 4.
  Position position_of(size_t index) const {
    // A request behind the counted point restarts counting from the start of the text.
    if (index < counted_to_) counted_to_ = 0, counted_line_ = 1, counted_line_start_ = 0;
    for (size_t k = counted_to_; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++counted_line_;
        counted_line_start_ = k + 1;
      }
    }
    counted_to_ = std::max(counted_to_, std::min(index, s_.size()));
    return Position{counted_line_, index - counted_line_start_};
  }
  Position here() const { return position_of(i_); }

  // Errors found at the byte just read, or at the byte looked at but not yet read.
  std::unexpected<Error> error_at(const char* message) const {
    return fail(at_position(message, position_of(i_)));
  }
  std::unexpected<Error> peek_error(const char* message) const {
    // At the end of the text the index is clamped, so the error points at the column just past the
    // last byte.
    return fail(at_position(message, position_of(std::min(i_ + 1, s_.size()))));
  }

  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_blanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        break;
    }
  }

  Result<Value> parse_value() {
    skip_blanks();
    if (at_end()) return peek_error("EOF while parsing a value");
    Result<Value> out;
    switch (peek()) {
      case 'n':
        ++i_;
        // The switch has consumed the first letter; parse_ident checks the rest, and "nul" then
        // EOF gives the EOF error rather than "expected ident".
        if (auto r = parse_ident("ull"); !r) return fail(r.error());
        out = Value::null();
        break;
      case 't':
        ++i_;
        if (auto r = parse_ident("rue"); !r) return fail(r.error());
        out = Value::boolean(true);
        break;
      case 'f':
        ++i_;
        if (auto r = parse_ident("alse"); !r) return fail(r.error());
        out = Value::boolean(false);
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        out = parse_number();
        break;
      case '"': {
        ++i_;
        auto s = parse_string();
        if (!s) return fail(s.error());
        out = Value::string(std::move(*s));
        break;
      }
      case '[':
        // Depth is checked before the bracket is consumed and given back after the child returns,
        // whether or not the child failed.
        if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        out = parse_array();
        ++remaining_depth_;
        break;
      case '{':
        if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        out = parse_object();
        ++remaining_depth_;
        break;
      default:
        return peek_error("expected value");
    }
    // Each successfully read value records where it ended, for later errors about that value.
    if (out) out->set_end(here());
    return out;
  }

  Result<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail(at_position("EOF while parsing a value", here()));
      char c = s_[i_++];
      if (c != expected) return error_at("expected ident");
    }
    return {};
  }

  // Grammar: optional minus, then either a lone 0 or a digit run starting 1-9, an optional
  // fraction of at least one digit, and an optional exponent with optional sign and at least one
  // digit. The text is kept as written, so "-0.50E+3" stays "-0.50E+3".
  Result<Value> parse_number() {
    size_t start = i_;
    if (peek() == '-') ++i_;
    if (at_end()) return error_at("EOF while parsing a value");
    char c = s_[i_];
    if (c == '0') {
      ++i_;
      // A leading zero followed by a digit, as in "01", is refused.
      if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      // The bad byte is consumed so error_at points at it, e.g. the 'x' in "-x".
      ++i_;
      return error_at("invalid number");
    }
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      size_t digits = 0;
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_, ++digits;
      // "1." at the end of the text reports EOF, while "1.x" reports an invalid number.
      if (!digits) return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return error_at("EOF while parsing a value");
      char first = s_[i_++];
      if (first < '0' || first > '9') return error_at("invalid number");
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    return Value::number_text(std::string(s_.substr(start, i_ - start)));
  }

  Result<uint16_t> parse_hex4() {
    uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return error_at("EOF while parsing a string");
      char c = s_[i_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return error_at("invalid escape");
      // Digits accumulate base 16: "00e9" gives 14*16+9 = 233.
      n = static_cast<uint16_t>(n * 16 + d);
    }
    return n;
  }

  // Reads a string body; the opening quote has been read.
  Result<std::string> parse_string() {
    std::string out;
    // Invalid UTF-8 does not stop the scan; it fails only at the closing quote, so a string that
    // never closes reports EOF instead.
    bool bad_utf8 = false;
    for (;;) {
      if (at_end()) return error_at("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        ++i_;
        if (bad_utf8) return error_at("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) return error_at("EOF while parsing a string");
        char e = s_[i_++];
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
            auto hi = parse_hex4();
            if (!hi) return fail(hi.error());
            uint32_t cp = *hi;
            // A low surrogate with no high one before it is refused, under the message text as it
            // stands.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              for (char expected : {'\\', 'u'}) {
                if (at_end()) return error_at("EOF while parsing a string");
                if (s_[i_++] != expected) return error_at("unexpected end of hex escape");
              }
              auto lo = parse_hex4();
              if (!lo) return fail(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return error_at("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return error_at("invalid escape");
        }
        continue;
      }
      // Raw control bytes must be escaped in JSON; the byte is consumed so the error points at its
      // column.
      if (c < 0x20) {
        ++i_;
        return error_at("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      // A valid multi-byte sequence is copied whole; a zero length marks an invalid byte, which is
      // skipped alone and remembered for the closing quote.
      size_t n = utf8_sequence_length(s_.substr(i_));
      if (!n) {
        bad_utf8 = true;
        ++i_;
        continue;
      }
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  Result<Value> parse_array() {
    Value arr = Value::array();
    skip_blanks();
    if (at_end()) return peek_error("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return arr;
    }
    for (;;) {
      auto item = parse_value();
      if (!item) return item;
      arr.push(std::move(*item));
      skip_blanks();
      if (at_end()) return peek_error("EOF while parsing a list");
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        return arr;
      }
      if (c != ',') return peek_error("expected `,` or `]`");
      ++i_;
      skip_blanks();
      // "[1,]" is refused as a trailing comma rather than parsed as a missing value.
      if (!at_end() && s_[i_] == ']') return peek_error("trailing comma");
    }
  }

  Result<Value> parse_object() {
    Value obj = Value::object();
    skip_blanks();
    if (at_end()) return peek_error("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
      return obj;
    }
    for (;;) {
      skip_blanks();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != '"') return peek_error("key must be a string");
      ++i_;
      auto key = parse_string();
      if (!key) return fail(key.error());
      Position key_end = here();
      skip_blanks();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      auto value = parse_value();
      if (!value) return value;
      // With LastWins a repeated key overwrites the earlier member in its first place; otherwise
      // every occurrence is kept in order and find returns the last. Each parsed member records
      // the position just after its key.
      Value* existing = duplicates_ == Duplicates::LastWins ? obj.find(*key) : nullptr;
      if (existing) {
        *existing = std::move(*value);
      } else {
        obj.members().push_back(Member{std::move(*key), std::move(*value), key_end});
      }
      skip_blanks();
      if (at_end()) return peek_error("EOF while parsing an object");
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        return obj;
      }
      if (c != ',') return peek_error("expected `,` or `}`");
      ++i_;
      skip_blanks();
      // After a comma in an object, the end of text is reported as EOF while parsing a value, not
      // an object.
      if (at_end()) return peek_error("EOF while parsing a value");
      if (s_[i_] == '}') return peek_error("trailing comma");
    }
  }
};

// ---------------------------------------------------------------- writers

void write_quoted(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// With indent below zero nothing breaks lines and keys take ":"; otherwise each item sits on its
// own line indented indent*level spaces and keys take ": ". Empty arrays and objects stay "[]" and
// "{}" either way.
void write_value(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Number: out += v.text(); break;
    case Value::Kind::String: write_quoted(out, v.text()); break;
    case Value::Kind::Array: {
      out += '[';
      if (v.items().empty()) {
        out += ']';
        break;
      }
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      if (v.members().empty()) {
        out += '}';
        break;
      }
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_quoted(out, m.key);
        out += indent < 0 ? ":" : ": ";
        write_value(out, m.value, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

// Spells the shortest digits of a finite value. `fixed_limit` is the largest decimal
// exponent still written without an exponent, `small_limit` the smallest.
template <typename F>
std::string format_shortest(F value, int fixed_limit, int small_limit) {
  // Zero is spelled directly so that negative zero keeps its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // to_chars in scientific form without a precision gives the fewest digits that read back to the
  // same value.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  // "1.25e+02" becomes digits "125" with exp10 2.
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  int length = static_cast<int>(digits.size());
  // For 125.0: length 3, kk 3, k 0, so the first branch writes "125.0".
  int kk = exp10 + 1;  // value = 0.digits * 10^kk
  int k = kk - length;
  // Branches by example, for doubles: 1.5 has kk 1, k -1, giving "1.5"; 0.001 has kk -2, giving
  // "0.001"; 1e-7 has kk -6, at or below the limit, and 1e20 has kk 21, above it, so both take the
  // exponent branch, "1e-7" and "1e20", with no plus sign.
  if (k >= 0 && kk <= fixed_limit) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= fixed_limit) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > small_limit && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// A fresh Reader per call means depth and line counting never carry over between documents.
Result<Value> parse(std::string_view text, Duplicates duplicates) {
  return Reader(text, duplicates).read_document();
}

std::string at_position(std::string message, Position p) {
  // A position that is not known leaves the message unchanged.
  if (!p.known()) return message;
  message += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  return message;
}

std::string to_compact(const Value& v) {
  std::string out;
  write_value(out, v, -1, 0);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  write_quoted(out, text);
  return out;
}

// Doubles use fixed notation from 1e-5 up to below 1e16 (0.00001 stays fixed, 1e-6 does not);
// floats from 1e-6 up to below 1e13.
std::string format_f64(double v) { return format_shortest(v, 16, -5); }
std::string format_f32(float v) { return format_shortest(v, 13, -6); }

}  // namespace tamberlin::json
