/*
 * Checks that a model kind is read from raw JSON text, from an already parsed value and from a
 * buffered object member, and that writing a kind and reading it back gives the same kind. Each
 * case pairs an input with either the kind's name or the whole error text, and outcome folds both
 * into one string, so one comparison covers success and failure alike.
 */
#include "core/model_kind.h"

#include <gtest/gtest.h>

namespace tamberlin {
namespace {

// One input and its expected outcome string; a success and a failure are told apart only by that
// text.
struct Case {
  std::string text;
  std::string expected;  // "small-music", "medium" or the whole error text
};

// Turns a result into the kind's name on success or the error's to_string on failure, so tests
// compare plain strings.
std::string outcome(const Result<ModelKind>& r) {
  return r ? std::string(model_kind_name(*r)) : r.error().to_string();
}

TEST(ModelKind, ReadFromText) {
  const Case cases[] = {
      {R"("medium")", "medium"},
      {R"("small-music")", "small-music"},
      {R"( "\u006dedium" )", "medium"},
      {R"({"medium": null})", "medium"},
      {R"("Medium")", "unknown variant `Medium`, expected `small-music` or `medium` at line 1 column 8"},
      {R"("small_music")", "unknown variant `small_music`, expected `small-music` or `medium` at line 1 column 13"},
      {R"(" medium")", "unknown variant ` medium`, expected `small-music` or `medium` at line 1 column 9"},
      {R"("")", "unknown variant ``, expected `small-music` or `medium` at line 1 column 2"},
      {R"({"large": null})", "unknown variant `large`, expected `small-music` or `medium` at line 1 column 8"},
      {R"({"medium": 0})", "invalid type: integer `0`, expected unit at line 1 column 12"},
      {R"({"medium": {}})", "invalid type: map, expected unit at line 1 column 13"},
      {R"({"medium":null,"small-music":null})", "expected value at line 1 column 14"},
      {"0", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 4"},
      {"null", "expected value at line 1 column 4"},
      {"[]", "expected value at line 1 column 2"},
      {"{}", "expected value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"medium": nul})", "expected ident at line 1 column 15"},
  };
  // Streaming the input makes any failing case name itself in the test output.
  for (const Case& c : cases) EXPECT_EQ(outcome(parse_model_kind(c.text)), c.expected) << c.text;
}

// The parsed-value reader reports no position. It names the JSON type for a wrong type, and calls
// an object with zero or two members an invalid value.
TEST(ModelKind, ReadFromParsedValue) {
  const Case cases[] = {
      {R"("medium")", "medium"},
      {R"({"small-music": null})", "small-music"},
      {R"("medium ")", "unknown variant `medium `, expected `small-music` or `medium`"},
      {"0", "invalid type: number, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"medium":null,"small-music":null})", "invalid value: map, expected map with a single key"},
      {R"({"medium": {}})", "invalid type: map, expected unit"},
      {R"({"medium": "x"})", "invalid type: string \"x\", expected unit"},
      {R"({"big": 1})", "unknown variant `big`, expected `small-music` or `medium`"},
  };
  for (const Case& c : cases) {
    // The text must parse first, so any failure below comes from read_model_kind and not from the
    // parser.
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(outcome(read_model_kind(*v)), c.expected) << c.text;
  }
}

// With the buffered flag set, an empty object counts as the unit value, although the same input
// fails in ReadFromParsedValue. An object that has members is still rejected.
TEST(ModelKind, BufferedMemberAlsoTakesAnEmptyObject) {
  auto v = json::parse(R"({"medium": {}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(outcome(read_model_kind_member(*v, json::kParsed, true)), "medium");
  auto bad = json::parse(R"({"medium": {"a": 1}})");
  EXPECT_EQ(outcome(read_model_kind_member(*bad, json::kParsed, true)), "invalid type: map, expected unit");
}

// Each kind is written as the compact JSON string of its name and must parse back to the same
// kind.
TEST(ModelKind, WritesTheNameAndReadsItBack) {
  for (ModelKind kind : {ModelKind::SmallMusic, ModelKind::Medium}) {
    std::string text = json::to_compact(model_kind_value(kind));
    EXPECT_EQ(text, "\"" + std::string(model_kind_name(kind)) + "\"");
    auto back = parse_model_kind(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, kind);
  }
}

}  // namespace
}  // namespace tamberlin
