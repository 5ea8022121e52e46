// A small JSON reader for the update helper's job file and built-in configuration: parses
// one value into a tree that remembers where each value ends, and helps map objects or
// arrays onto records with errors that say what was expected and where.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update_helper/error.h"

namespace tamberlin::updater {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's exact text
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in order, repeats kept
  size_t line = 1;    // position of the value's last byte, 1-based
  size_t column = 1;
};

// Exactly one value, with only blank, tab, line feed and carriage return around it;
// nesting deeper than 128 levels is refused.
Result<JsonValue> parse_json(std::string_view bytes);

// "<message> at line L column C" for a fault at `at`.
Error json_error(std::string message, const JsonValue& at);
// "invalid type: <what the value is>, expected <expected>".
Error json_type_error(const JsonValue& value, std::string_view expected);

Result<std::string> json_string(const JsonValue& value, std::string_view expected = "a string");
Result<bool> json_bool(const JsonValue& value);
// A non-negative integer without fraction or exponent, at most `max`.
Result<uint64_t> json_unsigned(const JsonValue& value, uint64_t max, std::string_view expected);

// The shape of a record: its name, field names in declaration order, and how many leading
// fields are required (the rest may be absent, or left off the end of the array form).
struct RecordShape {
  std::string_view name;
  std::vector<std::string_view> fields;
  size_t required;
  bool accepts_array = true;
};

// The value of each field (nullptr where absent), from an object (unknown keys skipped,
// repeated fields refused) or an array (fields in declaration order).
Result<std::vector<const JsonValue*>> record_fields(const JsonValue& value, const RecordShape& shape);

// One of `names`, given as a string or as an object {"name": null}.
Result<size_t> json_variant(const JsonValue& value, const std::vector<std::string_view>& names);

}  // namespace tamberlin::updater
