/*
 * Checks the JSON reader and writer against each other and against fixed text. parse returns
 * either a Value or an error whose text ends in a line and column, and to_compact and to_pretty
 * spell a Value back out. The reader keeps each number's source text and each value's end
 * position. By default a repeated key replaces the earlier value in place, while Duplicates::Keep
 * keeps every member. The last tests feed the pretty writer's output back to the reader, so both
 * halves must agree on escapes and number text.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamberlin::json {
namespace {

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is the 1-based count of characters read on the line up to the one that stopped the
  // reader, or 0 before any: in "[1,]" the `]` is the fourth character, so column 4, and "   "
  // ends after three spaces, so column 3.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":x}", "expected value at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\n  \"a\": ?}", "expected value at line 2 column 8"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonReader, NestingStopsAt128Levels) {
  // nested(3) gives "[[[]]]"; at 128 the error falls on the 128th `[`, so 127 open lists is the
  // deepest accepted.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, NumbersKeepTheirExactText) {
  // Trailing zeros, negative zero, an exponent sign and 18446744073709551616, one above the
  // largest unsigned 64-bit value, all survive as text instead of being normalised.
  for (std::string text : {"1.50", "-0", "1E+5", "18446744073709551616", "0.000", "-12e-3"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(v->is_number());
    EXPECT_EQ(v->text(), text);
    EXPECT_EQ(to_compact(*v), text);
  }
}

TEST(JsonReader, RepeatedKeysLastWinsOrKept) {
  const std::string text = R"({"a":1,"b":{"c":1,"c":2},"a":3})";
  auto merged = parse(text);
  ASSERT_TRUE(merged);
  EXPECT_EQ(to_compact(*merged), R"({"a":3,"b":{"c":2}})");

  // With Keep the three members stay in source order and find returns the last `a`; positions name
  // a last character, so key_end {1,28} is the closing quote of the second "a" and end {1,31} the
  // final `}`.
  auto kept = parse(text, Duplicates::Keep);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->members().size(), 3u);
  EXPECT_EQ(kept->members()[2].key, "a");
  EXPECT_EQ(kept->members()[2].key_end, (Position{1, 28}));
  EXPECT_EQ(kept->find("a")->text(), "3");
  EXPECT_EQ(kept->end(), (Position{1, 31}));
}

TEST(JsonReader, DecodesEscapesAndUnicode) {
  auto v = parse(R"(["\u00e9\ud83c\udfb5\n\/", "é"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items()[0].text(), "\xc3\xa9\xf0\x9f\x8e\xb5\n/");
  EXPECT_EQ(v->items()[1].text(), "\xc3\xa9");
}

TEST(JsonWriter, CompactAndPrettyKeepInsertionOrder) {
  Value root = Value::object();
  root.set("z", Value::integer(-3));
  root.set("a", Value::string("tab\there \"q\" \x1f"));
  Value& list = root.set("list", Value::array());
  list.push(Value::boolean(true));
  list.push(Value::null());
  list.push(Value::object());
  root.set("empty", Value::array());
  // Setting z again replaces its value but keeps its first position, so z still prints first; set
  // returns a reference to the stored value, which is how list was filled after insertion.
  root.set("z", Value::unsigned_integer(18446744073709551615ull));

  EXPECT_EQ(to_compact(root),
            R"({"z":18446744073709551615,"a":"tab\there \"q\" \u001f","list":[true,null,{}],"empty":[]})");
  EXPECT_EQ(to_pretty(root),
            "{\n"
            "  \"z\": 18446744073709551615,\n"
            "  \"a\": \"tab\\there \\\"q\\\" \\u001f\",\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
}

TEST(JsonWriter, FloatSpellingAtEachPrecision) {
  struct F64 {
    double v;
    const char* text;
  };
  // A value prints with the digits needed to read back at its own width, so 0.85f widened to
  // double needs sixteen digits while Value::f32(0.85f) prints 0.85; integral values keep `.0`,
  // and the choice of exponent depends on the width, as 1e-6 shows in both tables.
  const F64 doubles[] = {
      {1.0, "1.0"},
      {0.85, "0.85"},
      {static_cast<double>(0.85f), "0.8500000238418579"},
      {-2.5, "-2.5"},
      {1e-7, "1e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
  };
  for (const F64& c : doubles) EXPECT_EQ(to_compact(Value::f64(c.v)), c.text) << c.text;

  struct F32 {
    float v;
    const char* text;
  };
  const F32 floats[] = {
      {0.85f, "0.85"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1234567.0f, "1234567.0"},
      {1e13f, "1e13"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const F32& c : floats) EXPECT_EQ(to_compact(Value::f32(c.v)), c.text) << c.text;

  EXPECT_TRUE(Value::f64(std::nan("")).is_null());
  EXPECT_TRUE(Value::f32(std::numeric_limits<float>::infinity()).is_null());
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
  // After the pretty round trip the compact text matches the source, so the writer escapes the NUL
  // again, leaves é unescaped and keeps 2.50 as written.
  const std::string text = R"({"k":[1,2.50,{"x":"\u0000é"}],"n":null,"b":false})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  auto again = parse(to_pretty(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*v, *again);
  EXPECT_EQ(to_compact(*again), R"({"k":[1,2.50,{"x":"\u0000é"}],"n":null,"b":false})");
}

}  // namespace
}  // namespace tamberlin::json

namespace tamberlin::json {
namespace {

TEST(JsonReader, ValueEndsAcrossLinesInReadingOrder) {
  // Each end is the value's last character, not the delimiter read after it: 1 ends at {1,8}
  // though the comma at column 9 had to be read to finish it, and 333 ends at {4,7} after the
  // blank third line.
  auto v = parse("{\"a\": [1,\n  22,\n\n    333],\n \"b\": \"x\"}");
  ASSERT_TRUE(v.has_value());
  const Value& a = *v->find("a");
  EXPECT_EQ(a.items()[0].end(), (Position{1, 8}));
  EXPECT_EQ(a.items()[1].end(), (Position{2, 4}));
  EXPECT_EQ(a.items()[2].end(), (Position{4, 7}));
  EXPECT_EQ(a.end(), (Position{4, 8}));
  EXPECT_EQ(v->find("b")->end(), (Position{5, 9}));
  EXPECT_EQ(v->members()[1].key_end, (Position{5, 4}));
  EXPECT_EQ(v->end(), (Position{5, 10}));
}

}  // namespace
}  // namespace tamberlin::json
