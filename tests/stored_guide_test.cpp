/*
 * Checks the stored-guide reader against JSON text. guide_text builds a valid object from a fixed
 * member list, with chosen members replaced or added, and outcome parses it with json::parse,
 * passes it to guide_field_from_value and reduces the result to "ok", "none" or the error text.
 * The tests cover the value rules, type and length errors, the ten-element array form that stands
 * for the same fields in the same order, and the text reader read_stored_guide_fields, which
 * reports repeated keys and trailing characters with a line and column.
 */
#include "core/stored_guide.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tamberlin {
namespace {

// Exactly 64 characters; the cases show 63 or 65 characters, or an uppercase letter, are refused.
const std::string kAsset(64, 'a');

// A valid guide whose members named in `changes` get the given raw JSON values.
std::string guide_text(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"format", R"("sa3.latents/1")"},     {"assetID", "\"" + kAsset + "\""},
      {"storageID", R"("Guide-01")"},       {"model", R"("small-music")"},
      {"sampleCount", "4097"},              {"latentCount", "2"},
      {"windowsEncoderID", R"("0123456789abcdef")"},
      {"sourceName", R"("take.wav")"},      {"sourceOffset", "1.5"},
      {"strength", "0.5"}};
  for (const auto& [key, raw] : changes) {
    bool replaced = false;
    for (auto& m : members)
      if (m.first == key) m.second = raw, replaced = true;
    // A new key is added after the defaults.
    if (!replaced) members.emplace_back(key, raw);
  }
  std::string text = "{";
  // A comma goes before every member but the first: after "{" the text has length 1, which adds no
  // comma.
  for (const auto& [key, raw] : members) text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + raw;
  return text + "}";
}

// "ok", the check's refusal, or the reading error, through the parsed-value reader.
std::string outcome(const std::string& text) {
  auto v = json::parse(text);
  // Parse failures get the "syntax: " prefix, so every other message comes from
  // guide_field_from_value.
  if (!v) return "syntax: " + v.error().to_string();
  auto g = guide_field_from_value(*v);
  if (!g) return g.error().to_string();
  // A valid null gives an empty result, reported as "none".
  return *g ? "ok" : "none";
}

TEST(StoredGuide, ChecksEveryRule) {
  const std::string bad = std::string(kInvalidStoredGuide);
  // These cases fit latentCount = ceil(sampleCount / 4096): 4096 gives 1, 4097 gives 2, and 2^31 −
  // 1 gives 524288, while 2^31 is refused. A negative sourceOffset is refused even when it is
  // subnormal, but −0.0 passes. strength must lie between 0.01 and 1. Integer fields refuse
  // 44100.0 and 4.41e4, 1e400 is refused while the number is read, and extra members are allowed.
  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
      {{}, "ok"},
      {{{"format", R"("sa3.latents/1 ")"}}, bad},
      {{{"format", R"("SA3.latents/1")"}}, bad},
      {{{"assetID", "\"" + std::string(63, 'a') + "\""}}, bad},
      {{{"assetID", "\"" + std::string(65, 'a') + "\""}}, bad},
      {{{"assetID", "\"" + std::string(63, 'a') + "A\""}}, bad},
      {{{"storageID", "\"" + std::string(128, 'x') + "\""}}, "ok"},
      {{{"storageID", "\"" + std::string(129, 'x') + "\""}}, bad},
      {{{"storageID", R"("")"}}, bad},
      {{{"storageID", R"("a_b")"}}, bad},
      {{{"storageID", R"("ABC-DEF-9")"}}, "ok"},
      {{{"windowsEncoderID", R"("0123456789ABCDEF")"}}, bad},
      {{{"windowsEncoderID", R"("0123456789abcde")"}}, bad},
      {{{"sampleCount", "4096"}, {"latentCount", "1"}}, "ok"},
      {{{"sampleCount", "2147483647"}, {"latentCount", "524288"}}, "ok"},
      {{{"sampleCount", "2147483648"}, {"latentCount", "524288"}}, bad},
      {{{"sampleCount", "0"}, {"latentCount", "0"}}, bad},
      {{{"sampleCount", "4097"}, {"latentCount", "1"}}, bad},
      {{{"sourceOffset", "-0.0"}}, "ok"},
      {{{"sourceOffset", "5e-324"}}, "ok"},
      {{{"sourceOffset", "3"}}, "ok"},
      {{{"sourceOffset", "-1e-310"}}, bad},
      {{{"sourceOffset", "-0.5"}}, bad},
      {{{"strength", "0.01"}}, "ok"},
      {{{"strength", "1"}}, "ok"},
      {{{"strength", "0.0099"}}, bad},
      {{{"strength", "1.0000001"}}, bad},
      {{{"strength", "1e400"}}, "number out of range"},
      {{{"model", R"("medium")"}, {"sourceName", R"("")"}}, "ok"},
      {{{"extra", "[1, {}]"}}, "ok"},
      {{{"sampleCount", "44100.0"}}, "invalid number"},
      {{{"sampleCount", "4.41e4"}}, "invalid number"},
      {{{"format", "1"}}, "invalid type: number, expected a string"},
      {{{"model", "null"}}, "invalid type: null, expected string or map"},
  };
  for (const auto& [changes, expected] : cases) EXPECT_EQ(outcome(guide_text(changes)), expected) << guide_text(changes);

  EXPECT_EQ(outcome("null"), "none");
  EXPECT_EQ(outcome(R"("guide")"), "invalid type: string \"guide\", expected struct StoredGuide");
  EXPECT_EQ(outcome("7"), "invalid type: number, expected struct StoredGuide");
  EXPECT_EQ(outcome(R"({"format":"sa3.latents/1"})"), "missing field `assetID`");
}

TEST(StoredGuide, ReadsTheArrayFormLikeTheObjectForm) {
  const std::string values = R"("sa3.latents/1",")" + kAsset +
                             R"(","Guide-01","small-music",4097,2,"0123456789abcdef","take.wav",1.5,0.5)";
  auto from_object = stored_guide_from_value(*json::parse(guide_text()));
  auto from_array = stored_guide_from_value(*json::parse("[" + values + "]"));
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(from_array->sample_count, 4097u);
  EXPECT_EQ(from_array->source_offset, 1.5);

  // Dropping the last value leaves 9 elements.
  EXPECT_EQ(outcome("[" + values.substr(0, values.rfind(',')) + "]"),
            "invalid length 9, expected struct StoredGuide with 10 elements");
  EXPECT_EQ(outcome("[" + values + ",1]"), "invalid length 11, expected fewer elements in array");

  // The same 11-element text through the text reader fails instead as trailing characters, with a
  // position.
  auto text_long = read_stored_guide_fields("[" + values + ",1]");
  ASSERT_FALSE(text_long);
  EXPECT_EQ(text_long.error().to_string(), "trailing characters at line 1 column 155");
}

TEST(StoredGuide, TextReaderRefusesRepeatedKeysWithTheirPosition) {
  // The repeated "extra" goes unreported and the repeated "format" is refused: column 42 is the
  // closing quote of the second "format" key.
  const std::string text = R"({"extra":1,"extra":2,"format":"x","format":"y"})";
  auto g = read_stored_guide_fields(text);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(), "duplicate field `format` at line 1 column 42");

  // strength 2 fails the guide check, and the text reader appends the position to its message.
  auto checked = read_guide_field(*json::parse_record_text(guide_text({{"strength", "2"}})), json::kText);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(), std::string(kInvalidStoredGuide) + " at line 1 column 277");

  auto ok = read_guide_field(*json::parse_record_text(guide_text()), json::kText);
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->storage_id, "Guide-01");
  EXPECT_EQ((*ok)->latent_count, 2u);
}

}  // namespace
}  // namespace tamberlin
