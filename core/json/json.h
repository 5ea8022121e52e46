// JSON values, the text reader and the compact and pretty writers that every record
// of the engine goes through. Objects keep insertion order and numbers keep their
// exact text; reader errors carry the line and column where they were found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamberlin::json {

// Where a reader stood in the text: line counts from 1, column is the number of bytes
// read on that line. line == 0 means the value did not come from text.
struct Position {
  size_t line = 0;
  size_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

struct Member;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value string(std::string text);
  // `text` must be valid JSON number text; it is kept exactly as given.
  static Value number_text(std::string text);
  static Value integer(int64_t v);
  static Value unsigned_integer(uint64_t v);
  // Shortest text that reads back to the same double; null when not finite.
  static Value f64(double v);
  // Shortest text that reads back to the same float; null when not finite.
  static Value f32(float v);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  // The string's decoded text, or a number's exact text.
  const std::string& text() const { return text_; }

  std::vector<Value>& items() { return items_; }
  const std::vector<Value>& items() const { return items_; }
  Value& push(Value v);

  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }
  // The value of the last member named `key`, or nullptr (also when not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of an existing member in place, else appends a member.
  Value& set(std::string key, Value v);
  // Appends a member without looking for an existing one.
  Value& push_member(std::string key, Value v);

  // Position in the source text right after this value (unknown for built values).
  Position end() const { return end_; }
  void set_end(Position p) { end_ = p; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  // Position right after the key's closing quote (unknown for built values).
  Position key_end;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline bool operator==(const Value& a, const Value& b) {
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.items_ == b.items_ &&
         a.members_ == b.members_;
}

// How the reader treats a member name that occurs twice in one object.
enum class Duplicates {
  LastWins,  // the later value replaces the earlier one, which keeps its place
  Keep,      // both members are kept in order (record readers refuse them themselves)
};

// The reader's own limit: arrays and objects nest at most this deep minus one.
inline constexpr int kRecursionLimit = 128;

// Reads one JSON value from `text`; blanks (space, tab, CR, LF) may stand around it.
// Errors read like "expected value at line 1 column 6".
Result<Value> parse(std::string_view text, Duplicates duplicates = Duplicates::LastWins);

// Appends " at line L column C" when the position is known.
std::string at_position(std::string message, Position p);

std::string to_compact(const Value& v);
// Two-space indentation, "key": value, empty containers as {} and [].
std::string to_pretty(const Value& v);
// A JSON string literal with the writer's escaping.
std::string quote(std::string_view text);

// Number spellings used by the writers.
std::string format_f64(double v);  // "1.0", "0.85", "1e-7", "1.2345e20"
std::string format_f32(float v);   // the same rules at single precision

}  // namespace tamberlin::json
