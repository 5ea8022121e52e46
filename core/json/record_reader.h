// Reading records out of JSON values with one set of rules and refusal texts, whether
// the value came straight from JSON text (positions, repeated keys seen) or was parsed
// earlier (no positions, numbers named "number", integers as plain decimal digits only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin::json {

enum class Origin {
  Text,    // parsed with Duplicates::Keep from the text being read
  Parsed,  // an already parsed or built value
};

struct ReadContext {
  Origin origin = Origin::Parsed;
  // When known, refusals are placed here instead of right after the offending value
  // (members that were set aside and are only looked at when their object has ended).
  Position fixed;

  bool from_text() const { return origin == Origin::Text; }
  // A refusal text with the place of `v` appended when reading text.
  Error error_at(std::string message, const Value& v) const;
  Error error_at(std::string message, Position p) const;
};

inline constexpr ReadContext kParsed{};
inline constexpr ReadContext kText{Origin::Text, {}};

// Parses a whole document for one of the text readers: repeated keys are kept.
Result<Value> parse_record_text(std::string_view text);

// How a refusal names the value it found: null, boolean `true`, integer `7`, floating
// point `1.5`, string "text", sequence, map; in a parsed value a number is "number".
std::string unexpected_name(const Value& v, Origin origin);

// "invalid type: {found}, expected {expected}". From text, a number beyond the range of
// a 64-bit float is refused as "number out of range" instead.
Error invalid_type(const Value& found, const ReadContext& ctx, std::string_view expected);

Result<std::string> read_string(const Value& v, const ReadContext& ctx);   // "a string"
Result<std::filesystem::path> read_path(const Value& v, const ReadContext& ctx);  // "path string"
// Null gives no path.
Result<std::optional<std::filesystem::path>> read_optional_path(const Value& v, const ReadContext& ctx);
Result<bool> read_bool(const Value& v, const ReadContext& ctx);  // "a boolean"
// An integer from 0 to `max`; `type_name` is "u64", "u32", "u8" and so on.
Result<uint64_t> read_unsigned(const Value& v, const ReadContext& ctx, uint64_t max, std::string_view type_name);
inline Result<uint64_t> read_u64(const Value& v, const ReadContext& ctx) {
  return read_unsigned(v, ctx, UINT64_MAX, "u64");
}
// Any JSON number, as the nearest double; beyond its range: "number out of range".
Result<double> read_f64(const Value& v, const ReadContext& ctx);
// Any JSON number, as the float nearest to its decimal text.
Result<float> read_f32(const Value& v, const ReadContext& ctx);

// The value of a number that the reader counts as an unsigned 64-bit integer: from text
// any integer spelling in range, from a parsed value plain decimal digits in range.
std::optional<uint64_t> unsigned_integer(const Value& v, Origin origin);

// An unsigned integer as the refusals name it: integer `7`.
std::string integer_name(uint64_t value);

// The display text of a double in refusals: shortest digits, no exponent, ".0" added to
// whole values ("floating point `20.0`").
std::string float_display(double v);

// One member of a record: its key, whether it must be present, and how its value is read.
struct FieldSpec {
  std::string_view key;
  bool required = true;
  std::function<Result<void>(const Value&)> read;
};

// A field whose value `read` turns into a result that is stored in `out`.
template <typename T, typename Read>
FieldSpec field(std::string_view key, bool required, T& out, Read read) {
  return FieldSpec{key, required, [&out, read](const Value& v) -> Result<void> {
                     auto r = read(v);
                     if (!r) return fail(r.error());
                     out = static_cast<T>(std::move(*r));
                     return {};
                   }};
}

// Reads an object member by member in document order. Unknown keys are skipped with their
// values; a repeated known key is refused ("duplicate field `k`", after the key when read
// from text; a value parsed from text never holds one); after the whole object the first
// missing required key in declaration order is refused ("missing field `k`").
Result<void> read_object_fields(const Value& object, const ReadContext& ctx, std::span<const FieldSpec> fields);

// Reads the array form of a record: element i is field i. A shorter array is refused
// with "invalid length {i}, expected {expecting}" for the first required field beyond its
// end (optional ones take their defaults); a longer one with "trailing characters" from
// text or "invalid length {n}, expected fewer elements in array" from a parsed value.
Result<void> read_array_fields(const Value& array, const ReadContext& ctx, std::span<const FieldSpec> fields,
                               std::string_view expecting);

// Reads a record in its object or array form; anything else is refused with the invalid-type
// text expecting `struct_name` ("struct StoredGuide"). Arrays are refused as well when
// `array_form` is false.
Result<void> read_record(const Value& v, const ReadContext& ctx, std::span<const FieldSpec> fields,
                         std::string_view struct_name, bool array_form);

}  // namespace tamberlin::json
