#include "core/track_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamberlin {
namespace {

const std::string kHead = R"("schema":"tamberlin.track-service/1","request_id":7,"source":"a.wav")";
const std::string kEncode =
    R"("operation":"encode_guide","model":"small-music","offset":0,"strength":0.5,"directory":"out")";
const std::string kRender =
    R"("operation":"guided_render","model":{"small-music":{}},"offset":1.25,"seconds":30,"strength":0.5,)"
    R"("prompt":"warm synth","seed":18446744073709551615,"directory":"out")";

std::string obj(const std::string& members) { return "{" + members + "}"; }

// "ok <operation>", or the reading error of the text entry and of the parsed-value entry.
std::string text_outcome(const std::string& text) {
  auto r = read_track_request(text);
  return r ? "ok " + std::string(track_operation_name(r->operation)) : r.error().to_string();
}
std::string value_outcome(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "syntax: " + v.error().to_string();
  auto r = track_request_from_value(*v);
  return r ? "ok " + std::string(track_operation_name(r->operation)) : r.error().to_string();
}

TEST(TrackRequest, ReadsBothEntriesAlike) {
  struct Case {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  const std::string end = " at line 1 column ";
  auto at = [&](const std::string& text) { return end + std::to_string(text.size()); };
  const std::string tempo = obj(kHead + R"(,"operation":"tempo")");
  const std::string after = obj(R"("model":"medium","offset":0,"strength":1,"directory":"d",)" + kHead +
                                R"(,"operation":"encode_guide")");
  const std::string unknown_op = obj(kHead + R"(,"operation":"Tempo")");
  const std::string op5 = obj(kHead + R"(,"operation":5)");
  const std::string op_neg = obj(kHead + R"(,"operation":-1)");
  const std::string op_float = obj(kHead + R"(,"operation":1.0)");
  const std::string op_bool = obj(kHead + R"(,"operation":true)");
  const std::string op_twice = obj(kHead + R"(,"operation":"tempo","operation":"tempo")");
  const std::string no_op = obj(kHead);
  const std::string render_null_seconds = obj(kHead + "," + kRender + R"(,"seconds":null)");
  const std::string strength_text = obj(kHead + R"(,"operation":3,"model":"medium","offset":0,"strength":"1","directory":"d")");
  const std::string seed_neg = obj(kHead + R"(,"operation":"guided_render","seed":-1)");
  const std::string seed_frac = obj(kHead + R"(,"operation":"guided_render","seed":1.5)");
  const std::string seed_big = obj(kHead + R"(,"operation":"guided_render","seed":18446744073709551616)");
  const std::string model_num = obj(kHead + R"(,"operation":"encode_guide","model":0)");
  const std::string model_two = obj(kHead + R"(,"operation":"encode_guide","model":{"medium":null,"small-music":null})");
  const std::string model_bad = obj(kHead + R"(,"operation":"encode_guide","model":"large")");
  const std::string missing_variant = obj(kHead + R"(,"operation":"guided_render","model":"medium")");
  const std::string offset_huge = obj(kHead + R"(,"operation":"encode_guide","offset":1e999)");
  const std::string no_schema = obj(R"("source":"a","operation":"tempo")");
  const std::string no_source = obj(R"("schema":"s","request_id":1)");
  const std::string id_float = obj(R"("schema":"s","request_id":12.0,"source":"a","operation":"tempo")");
  const std::string source_num = obj(R"("schema":"s","request_id":12,"source":5,"operation":"tempo")");
  const std::string twice_schema = obj(R"("schema":"s","schema":"s")");
  const Case cases[] = {
      {tempo, "ok tempo", "ok tempo"},
      {obj(kHead + R"(,"operation":0,"model":5,"offset":"x","prompt":null,"x":1,"x":2)"), "ok tempo", "ok tempo"},
      {after, "ok encode_guide", "ok encode_guide"},
      {obj(kHead + "," + kEncode + R"(,"seconds":null)"), "ok encode_guide", "ok encode_guide"},
      {obj(kHead + "," + kRender), "ok guided_render", "ok guided_render"},
      {tempo + " \n\t", "ok tempo", "ok tempo"},
      {unknown_op,
       "unknown variant `Tempo`, expected one of `tempo`, `analyze`, `match`, `encode_guide`, `guided_render`" +
           at(unknown_op),
       "unknown variant `Tempo`, expected one of `tempo`, `analyze`, `match`, `encode_guide`, `guided_render`"},
      {op5, "invalid value: integer `5`, expected variant index 0 <= i < 5" + at(op5),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {op_neg, "invalid type: integer `-1`, expected variant identifier" + at(op_neg),
       "invalid type: number, expected variant identifier"},
      {op_float, "invalid type: floating point `1.0`, expected variant identifier" + at(op_float),
       "invalid type: number, expected variant identifier"},
      {op_bool, "invalid type: boolean `true`, expected variant identifier" + at(op_bool),
       "invalid type: boolean `true`, expected variant identifier"},
      {op_twice, "duplicate field `operation`" + at(op_twice), "ok tempo"},
      {no_op, "missing field `operation`" + at(no_op), "missing field `operation`"},
      {render_null_seconds, "duplicate field `seconds`" + at(render_null_seconds), "invalid type: null, expected f64"},
      {strength_text, "invalid type: string \"1\", expected f64" + at(strength_text),
       "invalid type: string \"1\", expected f64"},
      {seed_neg, "invalid value: integer `-1`, expected u64" + at(seed_neg), "invalid number"},
      {seed_frac, "invalid type: floating point `1.5`, expected u64" + at(seed_frac), "invalid number"},
      {seed_big, "invalid type: floating point `18446744073709552000.0`, expected u64" + at(seed_big),
       "invalid number"},
      {model_num, "invalid type: integer `0`, expected string or map" + at(model_num),
       "invalid type: number, expected string or map"},
      {model_two, "invalid value: map, expected map with a single key" + at(model_two),
       "invalid value: map, expected map with a single key"},
      {model_bad, "unknown variant `large`, expected `small-music` or `medium`" + at(model_bad),
       "unknown variant `large`, expected `small-music` or `medium`"},
      {missing_variant, "missing field `offset`" + at(missing_variant), "missing field `offset`"},
      {offset_huge, "number out of range" + at(offset_huge), "number out of range"},
      {no_schema, "missing field `schema`" + at(no_schema), "missing field `schema`"},
      {no_source, "missing field `source`" + at(no_source), "missing field `source`"},
      {id_float, "invalid type: floating point `12.0`, expected u64 at line 1 column 31", "invalid number"},
      {source_num, "invalid type: integer `5`, expected path string at line 1 column 40",
       "invalid type: number, expected path string"},
      {twice_schema, "duplicate field `schema` at line 1 column 22", "missing field `request_id`"},
      {R"(["tamberlin.track-service/1",7,"a.wav",null,"tempo"])",
       "invalid type: sequence, expected struct TrackRequest at line 1 column 52",
       "invalid type: sequence, expected struct TrackRequest"},
      {"null", "invalid type: null, expected struct TrackRequest at line 1 column 4",
       "invalid type: null, expected struct TrackRequest"},
      {tempo + " x", "trailing characters" + end + std::to_string(tempo.size() + 2), "syntax: trailing characters" + end + std::to_string(tempo.size() + 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_outcome(c.text), c.from_value) << c.text;
  }
}

TEST(TrackRequest, ReadsTheValuesOfTheOperations) {
  auto render = track_request_from_value(*json::parse(obj(kHead + "," + kRender)));
  ASSERT_TRUE(render);
  const auto& op = std::get<GuidedRenderOperation>(render->operation);
  EXPECT_EQ(render->request_id, 7u);
  EXPECT_EQ(render->source, "a.wav");
  EXPECT_EQ(op.model, ModelKind::SmallMusic);
  EXPECT_EQ(op.offset, 1.25);
  EXPECT_EQ(op.seconds, 30.0);
  EXPECT_EQ(op.prompt, "warm synth");
  EXPECT_EQ(op.seed, UINT64_MAX);
  EXPECT_EQ(op.directory, "out");

  // 0.5, 0.50 and 5e-1 are one strength, through either entry.
  const std::string base = obj(kHead + "," + kEncode);
  auto a = read_track_request(base);
  for (std::string spelling : {"0.50", "5e-1"}) {
    std::string text = base;
    text.replace(text.find("0.5"), 3, spelling);
    auto b = read_track_request(text);
    auto c = track_request_from_value(*json::parse(text));
    ASSERT_TRUE(b && c) << text;
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);
  }
  EXPECT_FALSE(std::get<EncodeGuideOperation>(a->operation).seconds);
}

TEST(TrackRequest, GuideIsReadAndCheckedInPlace) {
  const std::string guide = R"({"format":"sa3.latents/1","assetID":")" + std::string(64, 'f') +
                            R"(","storageID":"g1","model":"small-music","sampleCount":4096,"latentCount":1,)"
                            R"("windowsEncoderID":"00112233445566ff","sourceName":"x","sourceOffset":0,"strength":1})";
  auto with = track_request_from_value(*json::parse(obj(kHead + "," + kRender + R"(,"guide":)" + guide)));
  ASSERT_TRUE(with) << with.error().to_string();
  ASSERT_TRUE(with->guide);
  EXPECT_EQ(with->guide->asset_id, std::string(64, 'f'));
  auto none = track_request_from_value(*json::parse(obj(kHead + R"(,"guide":null,"operation":"tempo")")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->guide);

  std::string bad = guide;
  bad.replace(bad.find("\"g1\""), 4, "\"g_1\"");
  const std::string text = obj(R"("guide":)" + bad + R"(,"schema":5)");
  auto refused = read_track_request(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), std::string(kInvalidStoredGuide) + " at line 1 column " +
                                             std::to_string(9 + bad.size()));
  EXPECT_EQ(value_outcome(obj(kHead + R"(,"guide":"g","operation":"tempo")")),
            "invalid type: string \"g\", expected struct StoredGuide");
}

TEST(TrackRequest, ValidationSentences) {
  const std::string choose_file = "Choose an audio file.";
  const std::string choose_action = "Choose a track rendering action for this saved guide.";
  const std::string check_part = "Check the selected part of the track and try again.";
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  auto encode = [](double offset, std::optional<double> seconds, double strength, std::string dir = "d") {
    return new_track_request(1, "a.wav", EncodeGuideOperation{ModelKind::SmallMusic, offset, seconds, strength, dir});
  };
  auto render = [](double seconds, std::string prompt, double strength = 0.5) {
    return new_track_request(1, "a.wav",
                             GuidedRenderOperation{ModelKind::SmallMusic, 0, seconds, strength, prompt, 9, "d"});
  };
  TrackRequest wrong_schema = new_track_request(1, "a.wav", TempoOperation{});
  wrong_schema.schema = "tamberlin.Track-service/1";
  TrackRequest guided_analyze = new_track_request(1, "a.wav", AnalyzeOperation{});
  guided_analyze.guide = CheckedStoredGuide{};
  TrackRequest guided_analyze_no_source = guided_analyze;
  guided_analyze_no_source.source.clear();
  TrackRequest guided_render = render(10, "x");
  guided_render.guide = CheckedStoredGuide{};

  const std::pair<TrackRequest, std::string> cases[] = {
      {new_track_request(0, "a.wav", MatchOperation{}), ""},
      {new_track_request(0, "", TempoOperation{}), choose_file},
      {wrong_schema, choose_file},
      {guided_analyze, choose_action},
      {guided_analyze_no_source, choose_file},
      {guided_render, ""},
      {encode(0, std::nullopt, 0.01), ""},
      {encode(-0.0, 120, 1), ""},
      {encode(-0.000001, std::nullopt, 0.5), check_part},
      {encode(0, std::nullopt, 0.0099999), check_part},
      {encode(0, std::nullopt, 1.0000001), check_part},
      {encode(0, std::nullopt, nan), check_part},
      {encode(inf, std::nullopt, 0.5), check_part},
      {encode(0, 0.0, 0.5), check_part},
      {encode(0, -0.0, 0.5), check_part},
      {encode(0, 120.0000001, 0.5), check_part},
      {encode(0, nan, 0.5), check_part},
      {encode(0, 10, 0.5, ""), check_part},
      {render(120, " a "), ""},
      {render(0, "a"), check_part},
      {render(inf, "a"), check_part},
      {render(10, " \t\u3000\u3000 "), check_part},
      {render(10, "\u00a0\u2028"), check_part},
      {render(10, ""), check_part},
      {render(10, "a", 2), check_part},
  };
  for (const auto& [request, expected] : cases) {
    auto v = validate_track_request(request);
    if (expected.empty()) {
      EXPECT_TRUE(v) << v.error().message;
    } else {
      ASSERT_FALSE(v) << expected;
      EXPECT_EQ(v.error().code, TrackErrorCode::InvalidRequest);
      EXPECT_EQ(v.error().message, expected);
    }
  }
}

}  // namespace
}  // namespace tamberlin
