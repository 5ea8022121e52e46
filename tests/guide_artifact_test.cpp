/*
 * Tests the guide receipt's JSON writer and reader. The writer must emit the keys in a fixed order
 * with escaping, and must refuse a path that is not valid UTF-8. A receipt must survive a round
 * trip through pretty text with its strength unchanged bit for bit. The reader takes an object or
 * a ten-element array and gives an exact text for each wrong type, wrong length, missing field or
 * duplicate field.
 */
#include "core/guide_artifact.h"

#include <gtest/gtest.h>

namespace tamberlin {
namespace {

// Ten fields in declaration order; the quotes in the source name test escaping, and 0.35f is a
// float whose shortest decimal must still read back to the same bits.
GuideArtifact sample() {
  return GuideArtifact{"sa3.latents/1", std::string(64, 'c'), "jobs/1/guide.safetensors", ModelKind::SmallMusic,
                       "0123456789abcdef", 441000, 108, "take \"1\".wav", 12.5, 0.35f};
}

TEST(GuideArtifact, WritesKeysInOrderAndReadsBack) {
  auto v = guide_artifact_to_json(sample());
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_compact(*v),
            R"({"format":"sa3.latents/1","asset_id":")" + std::string(64, 'c') +
                R"(","file":"jobs/1/guide.safetensors","model":"small-music","encoder_id":"0123456789abcdef",)"
                R"("sample_count":441000,"latent_count":108,"source_name":"take \"1\".wav","source_offset":12.5,)"
                R"("strength":0.35})");
  // Through text and back: the strength comes back bit for bit in single precision.
  for (float strength : {0.35f, 0.3f, 0.01f, 1.0f, 0.123456789f}) {
    GuideArtifact a = sample();
    a.strength = strength;
    a.model = ModelKind::Medium;
    // Write, pretty-print, parse, then read: model switched to Medium so a second model name also
    // crosses the text form.
    auto back = guide_artifact_from_value(*json::parse(json::to_pretty(*guide_artifact_to_json(a))));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, a);
  }
  GuideArtifact bad = sample();
  // A lone 0xE9 byte is not a valid UTF-8 sequence, so the writer must refuse the path rather than
  // emit it.
  bad.file = "jobs/\xe9.bin";
  auto refused = guide_artifact_to_json(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(GuideArtifact, ReaderFormsAndRefusals) {
  // Array form, by position: an empty asset id and a latent count of 0 are accepted by this
  // reader, and the integers -3 and 1 are taken as the double offset and the float strength.
  const std::string values = R"("f","","p","medium","e",10,0,"s",-3,1)";
  auto from_array = guide_artifact_from_value(*json::parse("[" + values + "]"));
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(from_array->strength, 1.0f);
  EXPECT_EQ(from_array->source_offset, -3.0);
  EXPECT_EQ(from_array->latent_count, 0u);

  // The written object with one member's value replaced.
  auto with = [&](const std::string& key, const std::string& raw) {
    // Starts from the writer's own object so only the one replaced member differs from a valid
    // receipt.
    json::Value v = *guide_artifact_to_json(sample());
    v.set(key, *json::parse(raw));
    return json::to_compact(v);
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  // Counts must be non-negative integers written without a fraction, so 10.0 and -1 are both
  // refused; unknown members are ignored; dropping the last array value leaves 9 elements,
  // appending ",2" makes 11.
  const Case cases[] = {
      {with("unknown", R"([1])"), "ok"},
      {with("sample_count", R"(10.0)"), "invalid number"},
      {with("sample_count", R"(-1)"), "invalid number"},
      {with("strength", R"("1")"), "invalid type: string \"1\", expected f32"},
      {with("file", R"(null)"), "invalid type: null, expected path string"},
      {with("model", R"({})"), "invalid value: map, expected map with a single key"},
      {R"({"format":"x"})", "missing field `asset_id`"},
      {"[" + values.substr(0, values.rfind(',')) + "]", "invalid length 9, expected struct GuideArtifact with 10 elements"},
      {"[" + values + ",2]", "invalid length 11, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct GuideArtifact"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto a = guide_artifact_from_value(*v);
    EXPECT_EQ(a ? "ok" : a.error().to_string(), c.expected) << c.text;
  }
  // A built object with "strength" twice is refused.
  json::Value twice = *guide_artifact_to_json(sample());
  // push_member appends a second "strength" member instead of replacing the first, building an
  // object that text parsing is not relied on to produce.
  twice.push_member("strength", json::Value::number_text("0.5"));
  auto refused_twice = guide_artifact_from_value(twice);
  ASSERT_FALSE(refused_twice);
  EXPECT_EQ(refused_twice.error().to_string(), "duplicate field `strength`");
}

}  // namespace
}  // namespace tamberlin
