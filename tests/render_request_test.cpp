/*
 * Checks two ways of building a Request: read_render_request parses raw text and reports errors
 * with line and column, while render_request_from_value converts an already parsed json::Value and
 * reports errors without positions. request_text builds the object-form inputs and outcome reduces
 * each result to "ok" or its message, so the tables compare exact strings. Object and positional
 * array forms are both covered, including how many trailing array fields may be left out. A final
 * test checks that a request_id number keeps its source text when copied into a reply.
 */
#include "core/render_request.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tamberlin {
namespace {

// A request whose first members are `first` (raw JSON after the key), followed by the
// required members that `first` does not name.
std::string request_text(std::vector<std::pair<std::string, std::string>> first = {}) {
  // Defaults for every required member as raw JSON text; a member named in first replaces its
  // default.
  const std::pair<std::string, std::string> required[] = {
      {"schema", R"("tamberlin.native-request/1")"}, {"pipeline_id", R"("p")"}, {"prompt", R"("calm piano")"},
      {"seed", "42"}, {"seconds", "20"}, {"output", R"("out.wav")"}, {"receipt", R"("r.json")"},
      {"profile_prefix", R"("prof")"}};
  std::string text = "{";
  auto add = [&text](const std::string& key, const std::string& raw) {
    // Skips the comma only for the first member, while text is still just "{".
    if (text.size() > 1) text += ',';
    text += "\"" + key + "\":" + raw;
  };
  // Members from first go in as given, duplicates included, before any default, so the column
  // numbers in the error tables follow from this order.
  for (const auto& [key, raw] : first) add(key, raw);
  for (const auto& [key, raw] : required) {
    bool named = false;
    // Any occurrence in first counts, so a key given twice there still suppresses its default.
    for (const auto& f : first) named = named || f.first == key;
    if (!named) add(key, raw);
  }
  return text + "}";
}

std::string outcome(const Result<Request>& r) { return r ? "ok" : r.error().to_string(); }

TEST(RenderRequest, RequiredMembersOnlyGiveTheDefaults) {
  auto r = read_render_request(request_text());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->schema, "tamberlin.native-request/1");
  // With no model member the kind is SmallMusic, and every optional member stays empty.
  EXPECT_EQ(r->model, ModelKind::SmallMusic);
  EXPECT_FALSE(r->model_directory);
  EXPECT_EQ(r->prompt, "calm piano");
  EXPECT_EQ(r->seed, 42u);
  EXPECT_EQ(r->seconds, 20u);
  EXPECT_EQ(r->output, "out.wav");
  EXPECT_EQ(r->profile_prefix, "prof");
  EXPECT_FALSE(r->trace_dir);
  EXPECT_FALSE(r->reference_cpu);
  EXPECT_FALSE(r->conditioning_file);

  // The model may be an object keyed by its kind; an empty trace_dir string is kept as an empty
  // path, conditioning_file null stays absent, and the "steps" members, even repeated with
  // different types, are accepted.
  auto full = read_render_request(request_text({{"model", R"({"medium":null})"},
                                                {"model_directory", R"("m")"},
                                                {"trace_dir", R"("")"},
                                                {"reference_cpu", "true"},
                                                {"conditioning_file", "null"},
                                                {"steps", "[1,2]"},
                                                {"steps", "{}"}}));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->model, ModelKind::Medium);
  EXPECT_EQ(full->model_directory, std::filesystem::path("m"));
  EXPECT_EQ(full->trace_dir, std::filesystem::path(""));
  EXPECT_TRUE(full->reference_cpu);
  EXPECT_FALSE(full->conditioning_file);

  // trace_dir null reads the same as leaving it out, so the value path yields a Request equal to
  // the plain text read.
  auto parsed = json::parse(request_text({{"trace_dir", R"(null)"}}));
  auto from_value = render_request_from_value(*parsed);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *r);
}

TEST(RenderRequest, RefusalsFromTheRequestFile) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A leading byte-order mark fails at column 1. Duplicates are refused at the second key:
  // request_text({{"seed","1"},{"seed","2"}}) begins {"seed":1,"seed", whose closing quote is
  // column 16, while a bad first value fails its own type check first, at column 13. One past the
  // u64 maximum reads as floating point, -1 as an invalid value, and 4294967296 is one past the
  // u32 limit. An array longer than the field count fails as trailing characters, and escaped
  // characters in a string are accepted.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {request_text() + " x", "trailing characters at line 1 column 166"},
      {request_text() + " {}", "trailing characters at line 1 column 166"},
      {request_text({{"seed", "1"}, {"seed", "2"}}), "duplicate field `seed` at line 1 column 16"},
      {request_text({{"seed", R"("bad")"}, {"seed", "1"}}),
       "invalid type: string \"bad\", expected u64 at line 1 column 13"},
      {R"({"schema":"s","Seed":1})", "missing field `pipeline_id` at line 1 column 23"},
      {request_text({{"model", R"(null)"}}), "expected value at line 1 column 13"},
      {request_text({{"reference_cpu", R"(null)"}}), "invalid type: null, expected a boolean at line 1 column 21"},
      {request_text({{"trace_dir", R"(7)"}}), "invalid type: integer `7`, expected path string at line 1 column 14"},
      {request_text({{"seed", R"(18446744073709551615,"seed":-1)"}}),
       "duplicate field `seed` at line 1 column 35"},
      {request_text({{"seed", R"("1")"}}), "invalid type: string \"1\", expected u64 at line 1 column 11"},
      {request_text({{"seed", R"(18446744073709551616)"}}),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {request_text({{"seed", R"(-1)"}}), "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {request_text({{"seed", R"(1e400)"}}), "number out of range at line 1 column 13"},
      {request_text({{"seconds", R"(20.0)"}}), "invalid type: floating point `20.0`, expected u32 at line 1 column 15"},
      {request_text({{"seconds", R"(4294967296)"}}),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {request_text({{"prompt", R"(["a"])"}}), "invalid type: sequence, expected a string at line 1 column 15"},
      {R"(["tamberlin.native-request/1"])",
       "invalid length 3, expected struct Request with 13 elements at line 1 column 30"},
      {"[]", "invalid length 0, expected struct Request with 13 elements at line 1 column 2"},
      {R"(["s","medium",null,"p","x",1,20,"o","r","p",null,false,null,4])", "trailing characters at line 1 column 61"},
      {"\"request\"", "invalid type: string \"request\", expected struct Request at line 1 column 9"},
      {request_text({{"output", R"("a\"b\\c\n")"}}), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_render_request(c.text)), c.error) << c.text;
}

TEST(RenderRequest, RefusalsFromTheRenderCommand) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike the text reader, a duplicate key keeps its last value, so the bad first seed never
  // matters; range and kind errors on numbers collapse to "invalid number"; and an overlong array
  // is reported by its length rather than as trailing characters.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Request"},
      {request_text({{"seed", R"("bad")"}, {"seed", "1"}}), "ok"},  // the command keeps the last value
      {request_text({{"seconds", R"(20.0)"}}), "invalid number"},
      {request_text({{"seconds", R"(4294967296)"}}), "invalid number"},
      {request_text({{"seed", R"(-1)"}}), "invalid number"},
      {request_text({{"seed", R"(true)"}}), "invalid type: boolean `true`, expected u64"},
      {request_text({{"prompt", R"(5)"}}), "invalid type: number, expected a string"},
      {request_text({{"model", R"(0)"}}), "invalid type: number, expected string or map"},
      {R"({"schema":"s"})", "missing field `pipeline_id`"},
      {R"(["s","medium",null,"p","x",1,20,"o","r","p",null,false,null,4])",
       "invalid length 14, expected fewer elements in array"},
      {R"(["s"])", "invalid length 3, expected struct Request with 13 elements"},
  };
  for (const Case& c : cases) {
    // The text must parse as JSON first; only the conversion to Request is under test.
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(outcome(render_request_from_value(*v)), c.error) << c.text;
  }
}

TEST(RenderRequest, ArrayFormTakesDefaultsForTheLastFields) {
  // Ten elements suffice: the missing trailing fields take their defaults, and the u64 and u32
  // maxima are accepted exactly.
  auto ten = read_render_request(R"(["s","medium",null,"p","x",18446744073709551615,4294967295,"o","r","pp"])");
  ASSERT_TRUE(ten) << ten.error().to_string();
  EXPECT_EQ(ten->model, ModelKind::Medium);
  EXPECT_EQ(ten->seed, UINT64_MAX);
  EXPECT_EQ(ten->seconds, UINT32_MAX);
  EXPECT_EQ(ten->profile_prefix, "pp");
  EXPECT_FALSE(ten->trace_dir);
  // Nine elements are too few, yet the message still names 13.
  auto nine = read_render_request(R"(["s","medium",null,"p","x",1,2,"o","r"])");
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().to_string(),
            "invalid length 9, expected struct Request with 13 elements at line 1 column 39");
}

}  // namespace
}  // namespace tamberlin

namespace tamberlin {
namespace {

TEST(RenderRequest, CommandKeepsTheDigitsOfItsRequestId) {
  auto command = json::parse(R"({"command":"render","request_id":1.50,"request":)" + request_text() + "}");
  ASSERT_TRUE(command);
  EXPECT_TRUE(render_request_from_value(*command->find("request")));
  json::Value ready = json::Value::object();
  ready.push_member("event", json::Value::string("ready"));
  ready.push_member("request_id", *command->find("request_id"));
  // The copied number keeps its source text, so the reply reads 1.50 and not 1.5.
  EXPECT_EQ(json::to_compact(ready), R"({"event":"ready","request_id":1.50})");
}

}  // namespace
}  // namespace tamberlin
