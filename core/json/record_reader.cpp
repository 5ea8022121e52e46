/*
 * Turns JSON values into typed record fields and builds the refusal texts for them. Each reader
 * first checks the value's kind; numbers are then sorted by classify into unsigned, signed or
 * floating form from their exact text. The ReadContext decides whether the value came from text,
 * which changes how numbers are named and whether error_at appends a line and column. read_record
 * hands objects or arrays to walkers that call each FieldSpec's read callback and stop at the
 * first refusal.
 */
#include "core/json/record_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tamberlin::json {

namespace {

// A number of JSON text as the text reader sorts it: unsigned and negative integers that
// fit in 64 bits, and everything else as a double.
struct TextNumber {
  // Float is the default and also covers integers beyond 64 bits and any text with a fraction or
  // exponent.
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Float;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  // Set only for Float, whose f then stays 0, so invalid_type checks this before any name is
  // built.
  bool out_of_range = false;  // a double beyond its range
};

bool is_plain_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint64_t> parse_u64_digits(std::string_view s) {
  if (!is_plain_digits(s)) return std::nullopt;
  uint64_t v = 0;
  // from_chars refuses values above UINT64_MAX, so "18446744073709551616" gives nullopt.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The nearest double of valid JSON number text; nullopt beyond the double range
// (underflow gives zero).
std::optional<double> parse_double(const std::string& text) {
  double v = 0;
  // When from_chars fails on out-of-range text, strtod tells overflow from underflow: "1e400"
  // gives infinity and is refused, "1e-400" gives zero or a subnormal.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc()) return v;
  errno = 0;
  v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// Rounds the decimal text straight to float instead of through double, so no second rounding
// happens.
float parse_float_nearest(const std::string& text) {
  float v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc()) return v;
  return std::strtof(text.c_str(), nullptr);  // +-inf on overflow, zero on underflow
}

TextNumber classify(const std::string& text) {
  TextNumber n;
  // Only text without '.', 'e' or 'E' counts as an integer, so "1.0" and "1e2" become Float
  // although whole.
  bool is_integer = text.find_first_of(".eE") == std::string::npos;
  if (is_integer) {
    bool negative = text[0] == '-';
    auto magnitude = parse_u64_digits(negative ? std::string_view(text).substr(1) : std::string_view(text));
    if (magnitude && !negative) {
      n.kind = TextNumber::Kind::Unsigned;
      n.u = *magnitude;
      return n;
    }
    // The 2^63 limit admits "-9223372036854775808"; "-0" has magnitude zero and falls through to
    // Float as -0.0, which float_display shows as "-0.0".
    if (magnitude && negative && *magnitude != 0 && *magnitude <= (uint64_t{1} << 63)) {
      n.kind = TextNumber::Kind::Signed;
      // Unsigned subtraction wraps to the two's complement pattern, so magnitude 2^63 converts to
      // INT64_MIN without signed overflow.
      n.i = static_cast<int64_t>(0 - *magnitude);
      return n;
    }
  }
  auto d = parse_double(text);
  n.kind = TextNumber::Kind::Float;
  if (!d) {
    n.out_of_range = true;
    return n;
  }
  n.f = *d;
  return n;
}

// A string as the refusals quote it: in double quotes, with quote, backslash and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Error ReadContext::error_at(std::string message, const Value& v) const { return error_at(std::move(message), v.end()); }

Error ReadContext::error_at(std::string message, Position p) const {
  // A value not read from text has no place to show, so the message goes out bare even when fixed
  // is set.
  if (!from_text()) return Error(std::move(message));
  return Error(at_position(std::move(message), fixed.known() ? fixed : p));
}

// Duplicates are kept so read_object_fields can refuse a repeated field instead of silently taking
// the last value.
Result<Value> parse_record_text(std::string_view text) { return parse(text, Duplicates::Keep); }

std::string float_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  char buf[64];
  // Scientific to_chars gives the shortest round-trip digits, e.g. 2e20 as "2e+20" and 0.00125 as
  // "1.25e-03"; stoi then reads the signed exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  if (digits.size() > 1) digits.erase(1, 1);
  int point = exp10 + 1;  // digits before the decimal point
  int length = static_cast<int>(digits.size());
  // Traces: 0.00125 has point -2, giving "0." then two zeros then "125"; 2e20 has point 21 past
  // its one digit, giving "2", twenty zeros and ".0"; 1.5 has point 1, giving "1.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::optional<uint64_t> unsigned_integer(const Value& v, Origin origin) {
  if (!v.is_number()) return std::nullopt;
  if (origin == Origin::Parsed) return parse_u64_digits(v.text());
  TextNumber n = classify(v.text());
  if (n.kind != TextNumber::Kind::Unsigned) return std::nullopt;
  return n.u;
}

std::string integer_name(uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_name(const Value& v, Origin origin) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::String: return "string " + debug_quoted(v.text());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    case Value::Kind::Number: break;
  }
  if (origin == Origin::Parsed) return "number";
  TextNumber n = classify(v.text());
  switch (n.kind) {
    case TextNumber::Kind::Unsigned: return integer_name(n.u);
    case TextNumber::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case TextNumber::Kind::Float: break;
  }
  // An out-of-range Float would arrive here with f of 0; invalid_type catches that case first.
  return "floating point `" + float_display(n.f) + "`";
}

Error invalid_type(const Value& found, const ReadContext& ctx, std::string_view expected) {
  // Checked ahead of the type text so "1e400" from text reads "number out of range" rather than a
  // floating point name.
  if (ctx.from_text() && found.is_number() && classify(found.text()).out_of_range)
    return ctx.error_at("number out of range", found);
  return ctx.error_at("invalid type: " + unexpected_name(found, ctx.origin) + ", expected " + std::string(expected),
                      found);
}

Result<std::string> read_string(const Value& v, const ReadContext& ctx) {
  if (!v.is_string()) return fail(invalid_type(v, ctx, "a string"));
  return v.text();
}

Result<std::filesystem::path> read_path(const Value& v, const ReadContext& ctx) {
  if (!v.is_string()) return fail(invalid_type(v, ctx, "path string"));
  return std::filesystem::path(v.text());
}

Result<std::optional<std::filesystem::path>> read_optional_path(const Value& v, const ReadContext& ctx) {
  // Null is taken before read_path so it gives no path instead of an invalid-type refusal.
  if (v.is_null()) return std::optional<std::filesystem::path>();
  auto p = read_path(v, ctx);
  if (!p) return fail(p.error());
  return std::optional<std::filesystem::path>(std::move(*p));
}

Result<bool> read_bool(const Value& v, const ReadContext& ctx) {
  if (!v.is_bool()) return fail(invalid_type(v, ctx, "a boolean"));
  return v.as_bool();
}

Result<uint64_t> read_unsigned(const Value& v, const ReadContext& ctx, uint64_t max, std::string_view type_name) {
  if (!v.is_number()) return fail(invalid_type(v, ctx, type_name));
  // From a parsed value every failure, whether a sign, a fraction or a value above max, shares the
  // text "invalid number".
  if (!ctx.from_text()) {
    auto n = parse_u64_digits(v.text());
    if (!n || *n > max) return fail(ctx.error_at("invalid number", v));
    return *n;
  }
  // From text, "300" with max 255 and type u8 gives "invalid value: integer `300`, expected u8";
  // "-3" names the negative integer; "1.0" or "-0" fall to the invalid-type text.
  TextNumber n = classify(v.text());
  switch (n.kind) {
    case TextNumber::Kind::Unsigned:
      if (n.u <= max) return n.u;
      return fail(ctx.error_at("invalid value: " + integer_name(n.u) + ", expected " + std::string(type_name), v));
    case TextNumber::Kind::Signed:
      return fail(ctx.error_at(
          "invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(type_name), v));
    case TextNumber::Kind::Float: break;
  }
  return fail(invalid_type(v, ctx, type_name));
}

Result<double> read_f64(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return fail(invalid_type(v, ctx, "f64"));
  auto d = parse_double(v.text());
  if (!d) return fail(ctx.error_at("number out of range", v));
  return *d;
}

Result<float> read_f32(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return fail(invalid_type(v, ctx, "f32"));
  // Only the double range is refused here; text within it is then rounded directly to float, where
  // strtof gives infinity beyond float range.
  if (!parse_double(v.text())) return fail(ctx.error_at("number out of range", v));
  return parse_float_nearest(v.text());
}

Result<void> read_object_fields(const Value& object, const ReadContext& ctx, std::span<const FieldSpec> fields) {
  // seen is indexed by declaration order; each member scans the fields linearly to find its spec.
  std::vector<bool> seen(fields.size(), false);
  const auto& members = object.members();
  for (size_t m = 0; m < members.size(); ++m) {
    size_t f = 0;
    while (f < fields.size() && fields[f].key != members[m].key) ++f;
    if (f == fields.size()) continue;
    // A parsed line keeps one value per key, so a repeated key is met only in text or in
    // an object built in memory; both are refused.
    if (seen[f]) return fail(ctx.error_at("duplicate field `" + members[m].key + "`", members[m].key_end));
    seen[f] = true;
    // A field's refusal is returned as is and later members are not read.
    if (auto r = fields[f].read(members[m].value); !r) return r;
  }
  for (size_t f = 0; f < fields.size(); ++f)
    if (fields[f].required && !seen[f])
      return fail(ctx.error_at("missing field `" + std::string(fields[f].key) + "`", object));
  return {};
}

Result<void> read_array_fields(const Value& array, const ReadContext& ctx, std::span<const FieldSpec> fields,
                               std::string_view expecting) {
  const auto& items = array.items();
  for (size_t f = 0; f < fields.size(); ++f) {
    // Element i feeds field i; an optional field past the end is skipped without calling its read,
    // so its output keeps what it held.
    if (f < items.size()) {
      if (auto r = fields[f].read(items[f]); !r) return r;
    } else if (fields[f].required) {
      // With three fields, two items and a required third field, f is 2, giving "invalid length 2,
      // expected ...".
      return fail(ctx.error_at("invalid length " + std::to_string(f) + ", expected " + std::string(expecting), array));
    }
  }
  if (items.size() > fields.size()) {
    // From text the refusal points just after the first extra element.
    if (ctx.from_text()) return fail(ctx.error_at("trailing characters", items[fields.size()]));
    return fail(ctx.error_at("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
                             array));
  }
  return {};
}

Result<void> read_record(const Value& v, const ReadContext& ctx, std::span<const FieldSpec> fields,
                         std::string_view struct_name, bool array_form) {
  if (v.is_object()) return read_object_fields(v, ctx, fields);
  // For example struct_name "struct StoredGuide" with three fields expects "struct StoredGuide
  // with 3 elements".
  if (v.is_array() && array_form)
    return read_array_fields(
        v, ctx, fields, std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements");
  return fail(invalid_type(v, ctx, struct_name));
}

}  // namespace tamberlin::json
