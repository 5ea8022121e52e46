/*
 * Tests the loading of the style and tag ranking banks, cosine scoring, per-category tag
 * suggestions and reference style matching. Small banks are built as JSON values by the helpers
 * below and then either serialized and loaded through `load_ranking_banks`, or placed straight
 * into a `RankingBanks`. Vectors come from `basis` and `at_cosine`, so every expected score is a
 * cosine chosen in the case table. The built-in bank tests check the exact text layout, record
 * order, norms and number formats. A last test runs a Python reference script and compares each
 * pooled embedding, score, margin and confidence bit for bit.
 */
#include "engine/track/ranking.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/json/record_reader.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

using json::Value;

// The banks declare 768 dimensions and the tables treat 767 and 769 as wrong lengths, so these
// tests hold only while this is 768.
constexpr size_t kDims = kRankingDimensions;
// Used both as an expected read result (the text "1e39" becomes infinity) and as a value a vector
// must not hold.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares floats by bit pattern, so -0.0 differs from 0.0 and a result must round to exactly the
// expected float; plain float equality would accept either zero.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// ---- vectors and small banks ---------------------------------------------------------------

std::vector<float> basis(size_t axis, float scale = 1.0f) {
  // The axis must be below kDims. For example, basis(1, 2.0f) has norm 2, which lets tests show
  // that loading keeps a vector's length.
  std::vector<float> v(kDims, 0.0f);
  v[axis] = scale;
  return v;
}

// A vector whose cosine with the first axis is `cosine`; the rest lies along `axis`.
std::vector<float> at_cosine(double cosine, size_t axis) {
  // The result has norm 1 because cosine² + (1 − cosine²) = 1, so with any query along the first
  // axis the score is `cosine`. For example, at_cosine(0.6, 4) sets v[0] = 0.6 and v[4] = 0.8.
  // Axis 0 would overwrite the cosine. Two rows with equal cosine and axis give identical vectors,
  // which is how the tables build ties.
  std::vector<float> v(kDims, 0.0f);
  v[0] = static_cast<float>(cosine);
  v[axis] = static_cast<float>(std::sqrt(1.0 - cosine * cosine));
  return v;
}

// Each float becomes one f32 number, in order, so the array length equals the vector length.
Value vector_json(const std::vector<float>& v) {
  Value a = Value::array();
  for (float x : v) a.push(Value::f32(x));
  return a;
}

// Members are pushed in the same key order that the built-in style bank uses for its records.
Value style_json(const std::string& mood, int blend, const std::vector<float>& v) {
  Value o = Value::object();
  o.push_member("moodID", Value::string(mood));
  o.push_member("blendIndex", Value::integer(blend));
  o.push_member("embedding", vector_json(v));
  return o;
}

// Same key order as a built-in tag record: category, value, embedding.
Value tag_json(const std::string& category, const std::string& value, const std::vector<float>& v) {
  Value o = Value::object();
  o.push_member("category", Value::string(category));
  o.push_member("value", Value::string(value));
  o.push_member("embedding", vector_json(v));
  return o;
}

// A minimal style bank that passes every check: two deepcode points, blends 0 and 4, on axes 0 and
// 1. Each refusal case starts from a fresh copy and breaks one thing.
Value small_style_bank() {
  Value o = Value::object();
  o.push_member("schema", Value::integer(1));
  o.push_member("embeddingDimensions", Value::integer(768));
  o.push_member("mapperSeed", Value::integer(0));
  Value candidates = Value::array();
  candidates.push(style_json("deepcode", 0, basis(0)));
  candidates.push(style_json("deepcode", 4, basis(1)));
  o.push_member("candidates", std::move(candidates));
  return o;
}

// A minimal tag bank that passes every check. The transform text must be exactly this string, as
// the "another transform" case shows.
Value small_tag_bank() {
  Value o = Value::object();
  o.push_member("schema", Value::integer(1));
  o.push_member("dimensions", Value::integer(768));
  o.push_member("transform", Value::string("unit-category-mean-unit"));
  Value entries = Value::array();
  entries.push(tag_json("genre", "Ambient", basis(2)));
  entries.push(tag_json("texture", "rain", basis(3)));
  o.push_member("entries", std::move(entries));
  return o;
}

// These return references into the bank value so cases can edit records in place. They dereference
// `find` and index without checks, so the keys and indices must exist.
Value& candidate(Value& bank, size_t i) { return bank.find("candidates")->items()[i]; }
Value& entry(Value& bank, size_t i) { return bank.find("entries")->items()[i]; }
Value& embedding_of(Value& record) { return *record.find("embedding"); }

// Appends the newline that the built-in texts end with, then goes through the same text entry
// point as the built-in banks.
Result<RankingBanks> load_texts(const Value& styles, const Value& tags) {
  return load_ranking_banks(json::to_compact(styles) + "\n", json::to_compact(tags) + "\n");
}

// ---- the built-in banks ----------------------------------------------------------------------

const std::vector<std::pair<std::string, std::vector<std::string>>> kTagRuns = {
    {"genre",
     {
         "Ambient", "Ambient House", "Dark Ambient", "Drone music", "Psybient", "Electro Ambient",
         "Atmospheres", "Space Music", "Ambient Pop", "Lo-Fi", "Lofi Hip Hop", "Chillout", "Lounge",
         "Neo-Lounge", "Downtempo", "Trip Hop", "Hip Hop Instrumental", "Electronic", "IDM", "Glitch",
         "Experimental", "Progressive Electronic", "Synthpop", "Electropop", "Folktronica", "Indietronica",
         "Funktronica", "Breakbeat", "Electro", "Deep House", "Video Game Music (8-Bit Music)", "Jazz",
         "Smooth Jazz", "Lounge Jazz", "Lounge Jazz Piano", "Chillout Jazz", "Cool Jazz", "Nu Jazz",
         "Acid Jazz", "Bossa Nova Jazz", "Latin Jazz", "Gypsy Jazz", "Modern Jazz", "Electro Swing", "Bebop",
         "Acoustic", "Acoustic Pop", "New Age Acoustic", "Folk", "Americana", "Classical", "Classical Piano",
         "Classical Guitar", "Baroque", "Romantic", "21st Century", "Renaissance", "Medieval", "Neoclassical",
         "Chamber Music", "Symphony", "Concerto", "Prelude", "Dramatic", "Contemplative Music",
         "Calm Mellow Music", "Ethereal Music", "Heartwarming Music", "Magical Music", "Romantic Music",
         "Sad Music", "Whimsical Music", "Energizing Music", "Hollywood Orchestral Epic", "Calm Edgy",
         "Dramatic Solo Piano", "Science Fiction", "Documentary", "Time-lapse", "Fantasy", "Narrative Cue",
         "Video Games", "cinematic", "soundtrack", "New Age", "Meditation", "Nature",
         "Contemporary Instrumental", "New Age Electronic", "Solo Piano", "Spiritual", "World Fusion",
         "Asian", "Japanese", "Chinese", "Indian", "Hawaiian", "Brazilian", "Latin", "African", "Middle East",
         "British & Irish", "Tropical", "Easy listening", "Soft Pop", "Chamber Pop", "Corporate", "Pop",
     }},
    {"moods",
     {
         "Calm", "Relaxing", "Peaceful", "Tranquil", "Dreamy", "Soothing", "Mellow", "Ethereal", "Spacious",
         "Hypnotic", "Sedate", "Comforting", "Graceful", "Light", "Heavenly", "Mystical", "Shimmering",
         "Deep", "Soft", "Thoughtful", "Thinking", "Pensive", "Sentimental", "Melancholic", "Moody",
         "Sensitive", "Touching", "Humble", "Lonely", "Lost", "Haunting", "Solemn", "Uplifting", "Hopeful",
         "Optimistic", "Inspiring", "Motivational", "Heartening", "Fresh", "Friendly", "Innocent",
         "Meaningful", "Building", "Soaring", "Dynamic", "Intelligent", "Easy", "Romantic", "Whimsical",
         "Mysterious", "Magical", "Abstract", "Majestic", "Serious", "Intricate", "Foreboding",
     }},
    {"instruments",
     {
         "Piano", "Electric Piano", "Keyboard", "Organ", "Harpsichord", "Music Box", "Toy Piano",
         "Prepared Piano", "Celesta", "Clavinet", "Strings", "Violin", "Cello", "Harp", "Upright Bass",
         "Hammered Dulcimer", "Guitar", "Acoustic Guitar", "Electric Guitar", "Classical Guitar",
         "Bass Guitar", "Bass", "Ukulele", "Kalimba", "Sitar", "Koto", "mandolin", "Flute", "Pan Flute",
         "Native American Flute", "Recorder", "Bass Flute", "Clarinet", "Saxophone", "Tenor Sax", "Trumpet",
         "French Horn", "Brass", "Drums", "Percussion", "Marimba", "Glockenspiel", "Metallophone", "Bells",
         "Chimes", "Carillon", "Shaker", "Djembe", "Tabla", "Claves", "Drum Machine", "drum", "Synthesizer",
         "Electronics", "Synth Pads", "synth", "pad",
     }},
    {"texture",
     {
         "Loop", "loopable", "field-recording", "ambience", "soundscape", "melody", "noise", "dark",
         "industrial", "drone", "texture", "atmosphere", "granular", "reverb", "lofi", "vinyl", "tape",
         "analog", "chords", "seamless",
     }},
    {"nature",
     {
         "rain", "wind", "birds", "nature", "fire", "thunder",
     }},
};

// For two unit ends a and b, blend t has norm² = (1−t)² + t² + 2t(1−t)·cos(a,b). For deepcode,
// 0.9446² ≈ 0.8923 at t = 0.5 gives cos ≈ 0.785. At t = 0.25 that gives 0.625 + 0.375·0.785 ≈
// 0.919, whose root is the listed 0.9588. The ends are exactly 1.
struct MoodNorms {
  std::string mood;
  double norms[5];
};
// The rows are in bank order, so row m describes candidates 5m to 5m+4.
const MoodNorms kMoodNorms[] = {
    {"deepcode", {1.0, 0.9588, 0.9446, 0.9588, 1.0}},
    {"sprint", {1.0, 0.9863, 0.9818, 0.9863, 1.0}},
    {"designflow", {1.0, 0.8563, 0.8027, 0.8563, 1.0}},
    {"meetingprep", {1.0, 0.8836, 0.8412, 0.8836, 1.0}},
    {"winddown", {1.0, 0.8006, 0.7220, 0.8006, 1.0}},
};

// Squares and sums in float, in element order, so the result carries float rounding rather than
// the double result of f64_norm.
float f32_norm(const std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

// Each value is widened before squaring, giving a norm precise enough for the 1e-6 and 1e-7 unit
// checks.
double f64_norm(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// The number texts of every "embedding" array of a bank text, record by record.
std::vector<std::vector<std::string>> embedding_texts(const Value& bank, std::string_view list_key) {
  // Keeps the number texts as written rather than parsed values, so digit counts and decimal
  // places can be checked; list_key is "candidates" or "entries".
  std::vector<std::vector<std::string>> out;
  for (const Value& record : bank.find(list_key)->items()) {
    out.emplace_back();
    for (const Value& number : record.find("embedding")->items()) out.back().push_back(number.text());
  }
  return out;
}

// Keys come out in their written order, so comparing with a vector checks both presence and order.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.members()) keys.push_back(m.key);
  return keys;
}

// Accepts only an optional '-', at least one digit, a '.', and 1 to 7 digits. "0.0310627" passes
// (7 decimals). "-0.03242070" (8 decimals), "1" (no point) and "1e-5" (the 'e' stops the integer
// part) all fail.
bool has_at_most_seven_decimals(const std::string& t) {
  size_t i = t[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (digits == 0 || i == t.size() || t[i] != '.') return false;
  const size_t decimals = t.size() - i - 1;
  if (decimals < 1 || decimals > 7) return false;
  for (++i; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return true;
}

size_t significant_digits(const std::string& t) {
  // Drops any exponent, keeps the mantissa digits and strips leading zeros; trailing zeros still
  // count. "-0.02353069558739662" keeps "2353069558739662", which is 16 digits. "0" gives 0,
  // because the erase from npos clears the string.
  std::string mantissa = t.substr(0, t.find_first_of("eE"));
  std::string digits;
  for (char c : mantissa)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  digits.erase(0, digits.find_first_not_of('0'));
  return digits.size();
}

// Each built-in text must be a single line ending in "}\n", already in compact form, with
// top-level and record keys in a fixed order.
TEST(BuiltInRankingBanks, TextsAreOneLineWithTheirKeysInOrder) {
  // Each row gives a bank's text, its expected opening bytes, its top-level keys, the key of its
  // record list and the keys of each record.
  const struct {
    std::string_view text;
    std::string_view prefix;
    std::vector<std::string> bank_keys;
    std::string list_key;
    std::vector<std::string> record_keys;
  } banks[] = {
      {style_bank_text(),
       R"({"schema":1,"embeddingDimensions":768,"mapperSeed":0,"candidates":[{"moodID":"deepcode","blendIndex":0,"embedding":[0.0310627,0.0032001,0.0078934,)",
       {"schema", "embeddingDimensions", "mapperSeed", "candidates"},
       "candidates",
       {"moodID", "blendIndex", "embedding"}},
      {tag_bank_text(),
       R"({"schema":1,"dimensions":768,"transform":"unit-category-mean-unit","entries":[{"category":"genre","value":"Ambient","embedding":[-0.02353069558739662,0.03812713548541069,-0.013773299753665924,)",
       {"schema", "dimensions", "transform", "entries"},
       "entries",
       {"category", "value", "embedding"}},
  };
  for (const auto& bank : banks) {
    EXPECT_TRUE(bank.text.starts_with(bank.prefix));
    ASSERT_TRUE(bank.text.ends_with("}\n"));
    // The only newline must be the final character.
    EXPECT_EQ(bank.text.find('\n'), bank.text.size() - 1) << "one line";
    auto root = json::parse_record_text(bank.text);
    ASSERT_TRUE(root) << root.error().to_string();
    // Re-serializing the parsed text must reproduce it byte for byte, so the text has no spaces
    // and no number written in a form the writer would change.
    EXPECT_TRUE(json::to_compact(*root) + "\n" == bank.text) << "compact";
    EXPECT_EQ(keys_of(*root), bank.bank_keys);
    for (const Value& record : root->find(bank.list_key)->items()) EXPECT_EQ(keys_of(record), bank.record_keys);
  }
}

// Also checks that the 25 candidates run mood by mood, with blends 0 to 4 in order inside each
// mood.
TEST(BuiltInRankingBanks, StyleBankHoldsFiveMoodsOfFiveBlends) {
  auto banks = load_ranking_banks();
  ASSERT_TRUE(banks) << banks.error().to_string();
  const StyleBank& styles = banks->styles;
  EXPECT_EQ(styles.schema, 1u);
  EXPECT_EQ(styles.embedding_dimensions, 768u);
  ASSERT_EQ(styles.candidates.size(), 25u);

  for (size_t m = 0; m < 5; ++m) {
    const MoodNorms& mood = kMoodNorms[m];
    // Blends 0 and 4 are the two ends that the inner blends are checked against.
    const std::vector<float>& first = styles.candidates[5 * m].embedding;
    const std::vector<float>& last = styles.candidates[5 * m + 4].embedding;
    for (size_t i = 0; i < 5; ++i) {
      const Style& style = styles.candidates[5 * m + i];
      SCOPED_TRACE(mood.mood + " " + std::to_string(i));
      EXPECT_EQ(style.mood_id, mood.mood);
      EXPECT_EQ(style.blend_index, i);
      ASSERT_EQ(style.embedding.size(), kDims);
      // The norm table holds to four decimals, as the engine computes norms.
      const float norm = f32_norm(style.embedding);
      // A tolerance of 0.5e-4 means the float norm rounds to the four-decimal value in kMoodNorms.
      EXPECT_NEAR(norm, mood.norms[i], 0.5e-4);
      if (i == 0 || i == 4) {
        // Only the ends are unit vectors; the inner blends lie on the chord and are shorter.
        EXPECT_NEAR(f64_norm(style.embedding), 1.0, 1e-6);
      }
      // Every point lies on the line between the two ends, to the written digits.
      double worst = 0;
      for (size_t k = 0; k < kDims; ++k) {
        // At blend i the point is (1 − i/4)·first + (i/4)·last; for i = 1 that is 0.75·first +
        // 0.25·last.
        const double blend = (1.0 - i / 4.0) * first[k] + (i / 4.0) * last[k];
        worst = std::max(worst, std::fabs(style.embedding[k] - blend));
      }
      // The margin leaves room for the seven-decimal rounding of the point and of both ends, plus
      // their conversion to float.
      EXPECT_LE(worst, 1.5e-7);
    }
  }
  // The given first values, and every value written with up to seven decimals.
  const std::vector<float> deepcode0 = {0.0310627f, 0.0032001f, 0.0078934f};
  const std::vector<float> deepcode4 = {0.0107499f, -0.0324207f, 0.0118264f};
  // The first three values of blends 0 and 4 of deepcode must equal these float literals exactly.
  EXPECT_EQ(std::vector<float>(styles.candidates[0].embedding.begin(), styles.candidates[0].embedding.begin() + 3),
            deepcode0);
  EXPECT_EQ(std::vector<float>(styles.candidates[4].embedding.begin(), styles.candidates[4].embedding.begin() + 3),
            deepcode4);
  auto root = json::parse(style_bank_text());
  ASSERT_TRUE(root);
  // Every number text in every candidate is checked, not only the first record.
  for (const auto& texts : embedding_texts(*root, "candidates"))
    for (const std::string& t : texts) ASSERT_TRUE(has_at_most_seven_decimals(t)) << t;
}

TEST(BuiltInRankingBanks, TagBankHoldsTheNamedTagsAsExactUnitVectors) {
  auto banks = load_ranking_banks();
  ASSERT_TRUE(banks) << banks.error().to_string();
  const TagBank& tags = banks->tags;
  EXPECT_EQ(tags.schema, 1u);
  EXPECT_EQ(tags.dimensions, 768u);
  EXPECT_EQ(tags.transform, "unit-category-mean-unit");

  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [category, values] : kTagRuns)
    for (const std::string& value : values) expected.emplace_back(category, value);
  // With the run order checked below, index 221 is the first texture value and 241 the first
  // nature value.
  ASSERT_EQ(expected.size(), 247u);
  std::vector<std::pair<std::string, std::string>> found;
  for (const Tag& tag : tags.entries) found.emplace_back(tag.category, tag.value);
  // The bank order must equal the run order exactly, so each category's tags sit together in the
  // listed order.
  EXPECT_EQ(found, expected);

  for (const Tag& tag : tags.entries) EXPECT_NEAR(f64_norm(tag.embedding), 1.0, 1e-7) << tag.value;
  // The first three values must equal the float rounding of their written decimal texts, bit for
  // bit.
  EXPECT_EQ(bits(tags.entries[0].embedding[0]), bits(static_cast<float>(-0.02353069558739662)));
  EXPECT_EQ(bits(tags.entries[0].embedding[1]), bits(static_cast<float>(0.03812713548541069)));
  EXPECT_EQ(bits(tags.entries[0].embedding[2]), bits(static_cast<float>(-0.013773299753665924)));

  // Each number is an exact F32 value in at most 17 significant digits.
  auto root = json::parse(tag_bank_text());
  ASSERT_TRUE(root);
  for (const auto& texts : embedding_texts(*root, "entries")) {
    for (const std::string& t : texts) {
      const double value = std::strtod(t.c_str(), nullptr);
      // Each parsed double must survive a round trip through float unchanged, meaning the text
      // names a value that float holds exactly.
      ASSERT_EQ(static_cast<double>(static_cast<float>(value)), value) << t;
      ASSERT_LE(significant_digits(t), 17u) << t;
    }
  }
}

TEST(BuiltInRankingBanks, RankingGivesThreeOpenSuggestionsPerCategoryAndThreeMatches) {
  auto banks = load_ranking_banks();
  ASSERT_TRUE(banks);
  // Queries near a texture and a nature tag, and near nothing in particular.
  std::vector<float> near_tags(kDims), plain(kDims);
  for (size_t k = 0; k < kDims; ++k) {
    // A fixed sine pattern that is not built from any tag, used as a query near nothing in
    // particular.
    plain[k] = std::sin(0.37f * static_cast<float>(k) + 1.0f);
    // Given the checked run order, entry 230 is the texture tag "drone" and entry 245 the nature
    // tag "fire". The small sine term keeps the query from being an exact sum of the two.
    near_tags[k] = banks->tags.entries[230].embedding[k] + banks->tags.entries[245].embedding[k] + 0.01f * plain[k];
  }
  for (const auto& query : {near_tags, plain}) {
    auto suggestions = rank_track_tags(*banks, query);
    ASSERT_TRUE(suggestions) << suggestions.error().to_string();
    std::map<std::string, size_t> per_category;
    for (const TrackTagSuggestion& s : *suggestions) ++per_category[s.category];
    // Genre, moods and instruments always give three suggestions here. Texture and nature may give
    // fewer, and what they give must reach 0.2 and 0.3 respectively.
    EXPECT_EQ(per_category["genre"], 3u);
    EXPECT_EQ(per_category["moods"], 3u);
    EXPECT_EQ(per_category["instruments"], 3u);
    EXPECT_LE(per_category["texture"], 3u);
    EXPECT_LE(per_category["nature"], 3u);
    for (const TrackTagSuggestion& s : *suggestions) {
      if (s.category == "texture") {
        EXPECT_GE(s.score, 0.2f);
      }
      if (s.category == "nature") {
        EXPECT_GE(s.score, 0.3f);
      }
    }
    auto matches = match_reference_styles(*banks, query);
    ASSERT_TRUE(matches) << matches.error().to_string();
    ASSERT_EQ(matches->matches.size(), 3u);
    std::set<std::string> moods;
    for (const ReferenceMatch& m : matches->matches) {
      // Only blends 0, 1 and 4 are scored; the StyleMatching tests show that blends 2 and 3 are
      // skipped.
      EXPECT_TRUE(m.blend == 0 || m.blend == 1 || m.blend == 4) << int(m.blend);
      moods.insert(m.mood_id);
    }
    // Three distinct moods show that at most one point per mood is returned.
    EXPECT_EQ(moods.size(), 3u);
  }
  // The first query is close to both of its tags: they are suggested first.
  auto suggestions = rank_track_tags(*banks, near_tags);
  ASSERT_TRUE(suggestions);
  // Relies on suggestions being best first within a category; it gives an empty string when the
  // category has none.
  auto first_of = [&](const std::string& category) {
    for (const TrackTagSuggestion& s : *suggestions)
      if (s.category == category) return s.value;
    return std::string();
  };
  EXPECT_EQ(first_of("texture"), banks->tags.entries[230].value);
  EXPECT_EQ(first_of("nature"), banks->tags.entries[245].value);
}

// ---- reading and validating bank texts -------------------------------------------------------

TEST(RankingBankLoading, RefusesBanksThatFailTheirChecks) {
  // Writes a raw number text into an embedding, so a value float cannot hold, such as -1e39,
  // reaches the loader.
  const auto set_embedding_value = [](Value& record, size_t k, const char* text) {
    embedding_of(record).items()[k] = Value::number_text(text);
  };
  // Each case edits fresh copies of both small banks and expects loading to fail with exactly
  // `message`. The order of the cases pins down which check runs first.
  struct Case {
    std::string name;
    std::function<void(Value& styles, Value& tags)> change;
    std::string message;
  };
  // "-1e39" reads as negative infinity, so it fails as an invalid embedding rather than as a read
  // error. With 1e20 each square (1e40) already exceeds the float maximum of about 3.4e38. With
  // 1e18 each square (1e36) fits, but 768 of them sum to about 7.7e38, which overflows.
  const Case cases[] = {
      {"style schema 2", [](Value& s, Value&) { s.set("schema", Value::integer(2)); }, "Unsupported audio ranking banks"},
      {"tag schema 0", [](Value&, Value& t) { t.set("schema", Value::integer(0)); }, "Unsupported audio ranking banks"},
      {"767 style dimensions", [](Value& s, Value&) { s.set("embeddingDimensions", Value::integer(767)); },
       "Unsupported audio ranking banks"},
      {"769 tag dimensions", [](Value&, Value& t) { t.set("dimensions", Value::integer(769)); },
       "Unsupported audio ranking banks"},
      {"another transform", [](Value&, Value& t) { t.set("transform", Value::string("unit")); },
       "Unsupported audio ranking banks"},
      {"unsupported before empty",
       [](Value& s, Value&) {
         // Schema 3 together with an empty list still reports the unsupported schema, so that
         // check comes before the check for an empty list.
         s.set("schema", Value::integer(3));
         s.set("candidates", Value::array());
       },
       "Unsupported audio ranking banks"},
      {"no candidates", [](Value& s, Value&) { s.set("candidates", Value::array()); }, "Missing audio ranking bank"},
      {"no entries", [](Value&, Value& t) { t.set("entries", Value::array()); }, "Missing audio ranking bank"},
      {"767 values", [](Value& s, Value&) { embedding_of(candidate(s, 1)).items().pop_back(); },
       "Invalid ranking vector"},
      {"769 values", [](Value&, Value& t) { embedding_of(entry(t, 1)).push(Value::integer(0)); },
       "Invalid ranking vector"},
      {"a value beyond F32", [&](Value&, Value& t) { set_embedding_value(entry(t, 0), 5, "-1e39"); },
       "Invalid audio embedding"},
      {"zero vector", [](Value& s, Value&) { embedding_of(candidate(s, 0)) = vector_json(std::vector<float>(kDims)); },
       "Invalid audio embedding norm"},
      {"squares overflow", [](Value&, Value& t) { embedding_of(entry(t, 1)) = vector_json(std::vector<float>(kDims, 1e20f)); },
       "Invalid audio embedding norm"},
      {"sum of squares overflows",
       [](Value&, Value& t) { embedding_of(entry(t, 0)) = vector_json(std::vector<float>(kDims, 1e18f)); },
       "Invalid audio embedding norm"},
      {"candidates are checked before entries",
       [&](Value& s, Value& t) {
         // Both banks are broken, with a short tag vector and a candidate value of 1e300 that
         // becomes infinity in float. The candidate's error is the one reported, so candidates are
         // checked before entries.
         embedding_of(entry(t, 0)).items().pop_back();
         set_embedding_value(candidate(s, 1), 0, "1e300");
       },
       "Invalid audio embedding"},
      {"the first failing vector decides",
       [](Value& s, Value&) {
         // Candidate 0 fails its norm and candidate 1 its length. The norm error is reported, so
         // each vector is checked fully before the next one.
         embedding_of(candidate(s, 0)) = vector_json(std::vector<float>(kDims));
         embedding_of(candidate(s, 1)).items().pop_back();
       },
       "Invalid audio embedding norm"},
  };
  for (const Case& c : cases) {
    Value styles = small_style_bank();
    Value tags = small_tag_bank();
    c.change(styles, tags);
    auto banks = load_texts(styles, tags);
    ASSERT_FALSE(banks) << c.name;
    EXPECT_EQ(banks.error().to_string(), c.message) << c.name;
  }
}

TEST(RankingBankLoading, ReaderRefusalsComeBackUnchanged) {
  const std::string vector_text = json::to_compact(vector_json(basis(0)));
  const std::string tags = json::to_compact(small_tag_bank());
  struct Case {
    std::string style_text;
    std::string message;  // the refusal, followed by its place in the text
  };
  // The cases cover a cut-off text, a missing field, a repeated key, blendIndex 256 outside u8, a
  // non-number in the vector, a map where an array belongs, and 1e400 beyond double (whereas 1e39
  // only overflows float). They also cover a two-element array record, a negative schema, and
  // top-level array and string forms. No case includes "mapperSeed", so it is optional.
  const Case cases[] = {
      {"{\"schema\":1,", "EOF while parsing a value"},
      {R"({"schema":1,"embeddingDimensions":768,"candidates":[{"blendIndex":0,"embedding":)" + vector_text + "}]}",
       "missing field `moodID`"},
      {R"({"schema":1,"schema":1,"embeddingDimensions":768,"candidates":[]})", "duplicate field `schema`"},
      {R"({"schema":1,"embeddingDimensions":768,"candidates":[{"moodID":"a","blendIndex":256,"embedding":[]}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"schema":1,"embeddingDimensions":768,"candidates":[{"moodID":"a","blendIndex":0,"embedding":[0.5,"x"]}]})",
       "invalid type: string \"x\", expected f32"},
      {R"({"schema":1,"embeddingDimensions":768,"candidates":[{"moodID":"a","blendIndex":0,"embedding":{}}]})",
       "invalid type: map, expected a sequence"},
      {R"({"schema":1,"embeddingDimensions":768,"candidates":[{"moodID":"a","blendIndex":0,"embedding":[1e400]}]})",
       "number out of range"},
      {R"({"schema":1,"embeddingDimensions":768,"candidates":[["a",0]]})",
       "invalid length 2, expected struct Style with 3 elements"},
      {R"({"schema":-1,"embeddingDimensions":768,"candidates":[]})", "invalid value: integer `-1`, expected u32"},
      {R"(["x"])", "invalid type: string \"x\", expected u32"},
      {R"("bank")", "invalid type: string \"bank\", expected struct StyleBank"},
  };
  for (const Case& c : cases) {
    // The tag text is a valid small bank, so any refusal must come from the style text.
    auto banks = load_ranking_banks(c.style_text, tags);
    ASSERT_FALSE(banks) << c.style_text;
    EXPECT_TRUE(banks.error().to_string().starts_with(c.message + " at line 1 column "))
        << c.style_text << "\n" << banks.error().to_string();
  }
  // A tag bank refusal names its records.
  auto banks = load_ranking_banks(json::to_compact(small_style_bank()), R"({"schema":1,"dimensions":768,"entries":[]})");
  ASSERT_FALSE(banks);
  EXPECT_TRUE(banks.error().to_string().starts_with("missing field `transform` at line 1 column ")) << banks.error().to_string();
  // The array form of a tag bank is schema, dimensions, transform and entries; entry 7 is not a
  // record.
  banks = load_ranking_banks(json::to_compact(small_style_bank()), R"([1,768,"unit-category-mean-unit",[7]])");
  ASSERT_FALSE(banks);
  EXPECT_TRUE(banks.error().to_string().starts_with("invalid type: integer `7`, expected struct Tag at line 1 column "))
      << banks.error().to_string();
}

TEST(RankingBankLoading, ReadsArrayFormsSkipsUnknownKeysAndConvertsNumbers) {
  // Both banks in their array forms, one unknown key in a record of each.
  const std::string v0 = json::to_compact(vector_json(basis(0)));
  const std::string v1 = json::to_compact(vector_json(basis(1, 2.0f)));
  // The style bank in array form is schema, dimensions and candidates; a candidate may be an array
  // of mood, blend and embedding, or an object with an unknown "note" key.
  const std::string styles = R"([1,768,[["deepcode",4,)" + v0 + R"(],{"note":[1,2],"moodID":"sprint","blendIndex":1,"embedding":)" + v1 + "}]]\n";
  // Entries may mix array and object forms, and unknown keys such as "extra" and "more" are
  // skipped.
  const std::string tags = R"({"schema":1,"dimensions":768,"transform":"unit-category-mean-unit","entries":[["genre","Ambient",)" + v0 +
                           R"(],{"category":"nature","value":"rain","embedding":)" + v1 + R"(,"extra":null}],"more":{}})";
  auto banks = load_ranking_banks(styles, tags);
  ASSERT_TRUE(banks) << banks.error().to_string();
  ASSERT_EQ(banks->styles.candidates.size(), 2u);
  EXPECT_EQ(banks->styles.candidates[0].mood_id, "deepcode");
  EXPECT_EQ(banks->styles.candidates[0].blend_index, 4);
  EXPECT_EQ(banks->styles.candidates[1].mood_id, "sprint");
  // The vector of norm 2 comes back unchanged, so loading does not normalize.
  EXPECT_EQ(banks->styles.candidates[1].embedding, basis(1, 2.0f));
  ASSERT_EQ(banks->tags.entries.size(), 2u);
  EXPECT_EQ(banks->tags.entries[1].value, "rain");
  EXPECT_EQ(banks->tags.entries[0].embedding, basis(0));

  // Numbers: an integer goes straight to the nearest F32; any other number first to the
  // nearest double, then to the nearest F32 (so a text just above a halfway point between
  // two F32 values may round down).
  struct Number {
    std::string text;
    float value;
  };
  // 16777217 is 2^24+1, halfway between two floats, and ties to the even 16777216; -16777219
  // likewise ties to -16777220. 1 + 2^-24 = 1.000000059604644775390625 is halfway between 1 and
  // the next float. The 31-digit text sits just above it but its nearest double is that halfway
  // value, which ties to 1.0. "1.00000006" stays above halfway, giving 1 + 2^-23.
  const Number numbers[] = {
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"-16777219", -16777220.0f},
      {"1.000000059604644775390625000001", 1.0f},
      {"1.0000000596046448", 1.0f},
      {"1.00000006", 1.00000012f},
      {"-0.0", -0.0f},
      {"1e39", kInf},
      {"-2.5e-3", -0.0025f},
  };
  std::string list;
  for (const Number& n : numbers) list += (list.empty() ? "" : ",") + n.text;
  // read_style_bank reads only: this nine-value vector holding an infinity is accepted, since the
  // length and value checks happen elsewhere.
  auto read = read_style_bank(R"({"schema":1,"embeddingDimensions":768,"candidates":[["a",0,[)" + list + "]]]}");
  ASSERT_TRUE(read) << read.error().to_string();
  const std::vector<float>& values = read->candidates[0].embedding;
  ASSERT_EQ(values.size(), std::size(numbers));
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(bits(values[i]), bits(numbers[i].value)) << numbers[i].text;
}

// ---- scores ----------------------------------------------------------------------------------

TEST(RankingScores, CosineScoreAndItsRefusals) {
  // The cosine of 3·e0 + 4·e1 with e0 is 3/√(9+16) = 3/5.
  std::vector<float> three_four(kDims, 0.0f);
  three_four[0] = 3.0f;
  three_four[1] = 4.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan = basis(3);
  with_nan[700] = nan;
  struct Case {
    std::string name;
    std::vector<float> query, vector;
    std::string error;  // empty: the score is `score`
    float score = 0;
  };
  // A 1e-30 square is about 1e-60, which underflows to zero in float, so the norm is refused like
  // a zero vector. Two empty vectors report an invalid embedding, not a mismatch or a norm error.
  // Scaled vectors (7, −0.25) show that length does not affect the score.
  const Case cases[] = {
      {"3-4-5", basis(0), three_four, "", 3.0f / 5.0f},
      {"orthogonal", basis(1), basis(0, 7.0f), "", 0.0f},
      {"opposite", basis(5), basis(5, -0.25f), "", -1.0f},
      {"lengths differ", basis(0), std::vector<float>(767, 1.0f), "Audio embedding dimension mismatch"},
      {"both empty", {}, {}, "Invalid audio embedding"},
      {"a NaN", basis(0), with_nan, "Invalid audio embedding"},
      {"an infinity", basis(0), basis(9, kInf), "Invalid audio embedding"},
      {"zero vector", basis(0), std::vector<float>(kDims, 0.0f), "Invalid audio embedding norm"},
      {"squares overflow", basis(0), basis(2, 1e20f), "Invalid audio embedding norm"},
      {"squares underflow", basis(0), basis(2, 1e-30f), "Invalid audio embedding norm"},
  };
  for (const Case& c : cases) {
    auto score = cosine_score(c.query, c.vector);
    if (c.error.empty()) {
      ASSERT_TRUE(score) << c.name << ": " << score.error().to_string();
      // The score must round to exactly the expected float, not merely come close.
      EXPECT_EQ(bits(*score), bits(c.score)) << c.name;
    } else {
      ASSERT_FALSE(score) << c.name;
      EXPECT_EQ(score.error().to_string(), c.error) << c.name;
    }
  }
}

// Only tags whose category equals the given text exactly take part ("Moods" does not), in bank
// order. Each result points at its entry, so the entries must outlive the results.
TEST(RankingScores, CategoryScoresWalkOneCategoryInBankOrder) {
  const std::vector<Tag> entries = {
      {"genre", "Broken", std::vector<float>(kDims, 0.0f)},
      {"moods", "Calm", at_cosine(0.2, 1)},
      {"Moods", "Other", at_cosine(0.9, 2)},
      {"moods", "Dreamy", at_cosine(0.8, 3)},
      {"texture", "Short", std::vector<float>(10, 1.0f)},
      {"texture", "rain", at_cosine(0.5, 4)},
  };
  const std::vector<float> query = basis(0);
  auto moods = category_scores(entries, "moods", query);
  ASSERT_TRUE(moods) << moods.error().to_string();
  ASSERT_EQ(moods->size(), 2u);
  EXPECT_EQ((*moods)[0].tag, &entries[1]);
  EXPECT_EQ((*moods)[1].tag, &entries[3]);
  EXPECT_NEAR((*moods)[0].score, 0.2, 1e-6);
  EXPECT_NEAR((*moods)[1].score, 0.8, 1e-6);
  // A category with no tags gives an empty list, not an error.
  EXPECT_TRUE(category_scores(entries, "nature", query).value().empty());
  // The first failing tag of the category ends the walk.
  EXPECT_EQ(category_scores(entries, "genre", query).error().to_string(), "Invalid audio embedding norm");
  EXPECT_EQ(category_scores(entries, "texture", query).error().to_string(), "Audio embedding dimension mismatch");
}

// Both entry points must refuse a bad pooled embedding with the same message, even though the
// banks hold valid vectors.
TEST(RankingScores, PooledEmbeddingRefusals) {
  RankingBanks banks;
  banks.tags.entries = {{"genre", "Ambient", basis(0)}};
  banks.styles.candidates = {{"deepcode", 0, basis(0)}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan(kDims, 0.5f);
  with_nan[10] = nan;
  std::vector<float> short_with_nan(767, 0.5f);
  short_with_nan[0] = nan;
  struct Case {
    std::string name;
    std::vector<float> pooled;
    std::string error;
  };
  // The length is checked before the values: a short vector holding a NaN reports a mismatch. With
  // 2e18 each square is 4e36, but 768 of them sum to about 3.1e39, past the float maximum.
  // basis(767, -kInf) puts negative infinity in the last slot.
  const Case cases[] = {
      {"767 values", std::vector<float>(767, 1.0f), "Audio embedding dimension mismatch"},
      {"769 values", std::vector<float>(769, 1.0f), "Audio embedding dimension mismatch"},
      {"no values", {}, "Audio embedding dimension mismatch"},
      {"the length is checked first", short_with_nan, "Audio embedding dimension mismatch"},
      {"a NaN", with_nan, "Invalid audio embedding"},
      {"an infinity", basis(767, -kInf), "Invalid audio embedding"},
      {"all zeros", std::vector<float>(kDims, 0.0f), "Invalid audio embedding norm"},
      {"squares overflow", std::vector<float>(kDims, 1e20f), "Invalid audio embedding norm"},
      {"the sum of squares overflows", std::vector<float>(kDims, 2e18f), "Invalid audio embedding norm"},
      {"squares underflow", std::vector<float>(kDims, 1e-30f), "Invalid audio embedding norm"},
  };
  for (const Case& c : cases) {
    auto tags = rank_track_tags(banks, c.pooled);
    ASSERT_FALSE(tags) << c.name;
    EXPECT_EQ(tags.error().to_string(), c.error) << c.name;
    auto matches = match_reference_styles(banks, c.pooled);
    ASSERT_FALSE(matches) << c.name;
    EXPECT_EQ(matches.error().to_string(), c.error) << c.name;
  }
}

// ---- tag suggestions ---------------------------------------------------------------------------

struct TagRow {
  std::string category;
  std::string value;
  // at_cosine turns this into a unit vector with exactly this cosine to the query.
  double cosine;  // with the query, which lies along the first axis
  size_t axis;    // where the rest of the vector lies; equal rows give equal vectors
};

// One suggestion as compared in the tables; `strongest` marks the first suggestion of its
// category.
struct Expected {
  std::string category;
  std::string value;
  bool strongest;
  friend bool operator==(const Expected&, const Expected&) = default;
};

// Prints a trailing '*' for the strongest suggestion, so failing comparisons are readable.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.category << "/" << e.value << (e.strongest ? "*" : "");
}

TEST(TagRanking, SuggestionsFollowOrderThresholdsAndMargins) {
  struct Case {
    std::string name;
    std::vector<TagRow> tags;
    std::vector<Expected> expected;
    std::map<std::string, double> margins;  // top1 - top2 of each category suggested
  };
  // Output runs in the fixed order genre, moods, instruments, texture, nature, whatever the bank
  // order; "Genre" and "mood" match none. Ties order by bytes, so "Bass" < "Bass Flute" < "Bass
  // Guitar", and three are kept. The margins are 0.7−0.5 = 0.2 for instruments and 0.6−0.35 = 0.25
  // for nature. Genre and moods keep negative scores; a lone mood at −0.2 has margin −0.2.
  const Case cases[] = {
      {"equal scores in byte order, three at most",
       {{"instruments", "Bass Guitar", 0.5, 5}, {"instruments", "Bass", 0.5, 5}, {"instruments", "Piano", 0.3, 6},
        {"instruments", "Bass Flute", 0.5, 5}, {"instruments", "Harp", 0.7, 7}, {"moods", "b", 0.4, 8},
        {"moods", "a", 0.4, 8}},
       {{"moods", "a", true}, {"moods", "b", false}, {"instruments", "Harp", true},
        {"instruments", "Bass", false}, {"instruments", "Bass Flute", false}},
       {{"moods", 0.0}, {"instruments", 0.2}}},
      {"a texture below 0.2, a lone genre",
       {{"texture", "noise", 0.19, 1}, {"texture", "tape", 0.1, 2}, {"genre", "Ambient", 0.1, 3}},
       {{"genre", "Ambient", true}},
       {{"genre", 0.1}}},
      {"three textures at or above 0.2",
       {{"texture", "tape", 0.21, 1}, {"texture", "vinyl", 0.205, 2}, {"texture", "loop", 0.15, 3},
        {"texture", "drone", 0.25, 4}},
       {{"texture", "drone", true}, {"texture", "tape", false}, {"texture", "vinyl", false}},
       {{"texture", 0.04}}},
      {"nature below 0.3",
       {{"nature", "rain", 0.35, 1}, {"nature", "wind", 0.29, 2}, {"nature", "fire", 0.6, 3}},
       {{"nature", "fire", true}, {"nature", "rain", false}},
       {{"nature", 0.25}}},
      {"fixed category order, other categories unused, negative scores kept",
       {{"nature", "rain", 0.5, 1}, {"texture", "noise", 0.5, 2}, {"Genre", "Loud", 0.9, 3},
        {"mood", "Happy", 0.9, 4}, {"moods", "Calm", -0.2, 5}, {"genre", "Pop", -0.5, 6}, {"genre", "Jazz", -0.6, 7}},
       {{"genre", "Pop", true}, {"genre", "Jazz", false}, {"moods", "Calm", true}, {"texture", "noise", true},
        {"nature", "rain", true}},
       {{"genre", 0.1}, {"moods", -0.2}, {"texture", 0.5}, {"nature", 0.5}}},
  };
  // Scaling the query by 2.5 cancels out of the cosine, so each score equals its row's cosine.
  const std::vector<float> query = basis(0, 2.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RankingBanks banks;
    std::map<std::string, double> cosines;
    for (const TagRow& row : c.tags) {
      banks.tags.entries.push_back({row.category, row.value, at_cosine(row.cosine, row.axis)});
      cosines[row.category + "/" + row.value] = row.cosine;
    }
    auto suggestions = rank_track_tags(banks, query);
    ASSERT_TRUE(suggestions) << suggestions.error().to_string();
    std::vector<Expected> found;
    for (const TrackTagSuggestion& s : *suggestions) found.push_back({s.category, s.value, s.strongest});
    EXPECT_EQ(found, c.expected);
    std::map<std::string, float> margin_of;
    for (const TrackTagSuggestion& s : *suggestions) {
      EXPECT_NEAR(s.score, cosines[s.category + "/" + s.value], 1e-6) << s.value;
      // One margin per category, the same value for each of its suggestions.
      auto [it, first] = margin_of.try_emplace(s.category, s.margin);
      if (!first) {
        EXPECT_EQ(bits(s.margin), bits(it->second)) << s.value;
      }
      // The tolerance allows for the cosines being computed in float.
      EXPECT_NEAR(s.margin, c.margins.at(s.category), 2e-6) << s.category;
    }
  }
}

TEST(TagRanking, EqualScoresAndAloneCategoryGiveExactMargins) {
  RankingBanks banks;
  // Soft comes before Calm in the bank, but equal scores order by bytes, so Calm is suggested
  // first; genre comes before moods by the fixed order.
  banks.tags.entries = {{"moods", "Soft", at_cosine(0.3, 1)},
                        {"moods", "Calm", at_cosine(0.3, 1)},
                        {"genre", "Lo-Fi", at_cosine(0.45, 2)}};
  auto suggestions = rank_track_tags(banks, basis(0));
  ASSERT_TRUE(suggestions);
  ASSERT_EQ(suggestions->size(), 3u);
  // Alone in its category: the second score counts as 0.
  EXPECT_EQ(bits((*suggestions)[0].margin), bits((*suggestions)[0].score));
  // Equal scores leave a margin of exactly zero.
  EXPECT_EQ(bits((*suggestions)[1].score), bits((*suggestions)[2].score));
  EXPECT_EQ(bits((*suggestions)[1].margin), bits(0.0f));
  EXPECT_EQ((*suggestions)[1].value, "Calm");
}

// ---- style matches -----------------------------------------------------------------------------

struct StyleRow {
  // `blend` is the blend index; `cosine` and `axis` work as in TagRow.
  std::string mood;
  uint8_t blend;
  double cosine;
  size_t axis;
};

TEST(StyleMatching, BestPointPerMoodRankedWithConfidence) {
  using enum ReferenceConfidence;
  struct Case {
    std::string name;
    std::vector<StyleRow> styles;
    std::vector<std::pair<std::string, int>> expected;  // mood and blend, best first
    ReferenceConfidence confidence;
  };
  // The winning blend per mood is chosen only among blends 0, 1 and 4. The tables bracket the
  // confidence limits with a top score of 0.56 against 0.54, top-two gaps of 0.06 against 0.04,
  // and a top of 0.39 against 0.45. Equal moods order by id bytes ("a" < "ab" < "b") and three are
  // kept. Inside a mood, the earlier point in bank order keeps a tie.
  const Case cases[] = {
      {"blends 2 and 3 are never scored",
       {{"deepcode", 0, 0.3, 1}, {"deepcode", 1, 0.35, 2}, {"deepcode", 2, 0.99, 3}, {"deepcode", 3, 0.98, 4},
        {"deepcode", 4, 0.2, 5}},
       {{"deepcode", 1}},
       Unreliable},
      {"a single mood at 0.56 is strong", {{"sprint", 0, 0.56, 1}, {"sprint", 4, 0.1, 2}}, {{"sprint", 0}}, Strong},
      {"a single mood at 0.54 is possible", {{"sprint", 4, 0.54, 1}}, {{"sprint", 4}}, Possible},
      {"0.56 over 0.52 is possible",
       {{"a", 0, 0.52, 1}, {"b", 1, 0.56, 2}},
       {{"b", 1}, {"a", 0}},
       Possible},
      {"0.56 over 0.50 is strong", {{"a", 0, 0.50, 1}, {"b", 4, 0.56, 2}}, {{"b", 4}, {"a", 0}}, Strong},
      {"0.39 is unreliable whatever the second",
       {{"a", 0, 0.39, 1}, {"b", 0, -0.6, 2}},
       {{"a", 0}, {"b", 0}},
       Unreliable},
      {"0.45 is possible", {{"a", 0, 0.45, 1}, {"b", 0, 0.0, 2}}, {{"a", 0}, {"b", 0}}, Possible},
      {"equal scores by mood id, three at most",
       {{"b", 0, 0.5, 1}, {"ab", 0, 0.5, 1}, {"c", 1, 0.45, 2}, {"a", 4, 0.5, 1}},
       {{"a", 4}, {"ab", 0}, {"b", 0}},
       Possible},
      {"the first point of a mood keeps a tie",
       {{"x", 4, 0.6, 1}, {"x", 0, 0.6, 1}, {"x", 1, 0.59, 2}, {"y", 0, 0.2, 3}},
       {{"x", 4}, {"y", 0}},
       Strong},
      {"moods interleaved in the bank",
       {{"p", 0, 0.1, 1}, {"q", 0, 0.7, 2}, {"p", 4, 0.6, 3}, {"q", 1, 0.2, 4}, {"p", 2, 0.95, 5}},
       {{"q", 0}, {"p", 4}},
       Strong},
  };
  // As with tags, the 0.125 scale cancels, so each match score equals the row's cosine.
  const std::vector<float> query = basis(0, 0.125f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RankingBanks banks;
    std::map<std::pair<std::string, int>, double> cosines;
    for (const StyleRow& row : c.styles) {
      banks.styles.candidates.push_back({row.mood, row.blend, at_cosine(row.cosine, row.axis)});
      cosines[{row.mood, row.blend}] = row.cosine;
    }
    auto result = match_reference_styles(banks, query);
    ASSERT_TRUE(result) << result.error().to_string();
    std::vector<std::pair<std::string, int>> found;
    for (const ReferenceMatch& m : result->matches) {
      found.emplace_back(m.mood_id, m.blend);
      const double cosine = cosines[{m.mood_id, m.blend}];
      EXPECT_NEAR(m.score, cosine, 1e-6) << m.mood_id;
    }
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(result->confidence, c.confidence);
  }
}

TEST(StyleMatching, NoCandidateOfAMatchingBlend) {
  RankingBanks banks;
  // An empty bank and a bank holding only blends 2 and 3 both leave nothing to score and give the
  // same error.
  auto result = match_reference_styles(banks, basis(0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "No reference candidates");
  banks.styles.candidates = {{"deepcode", 2, basis(0)}, {"sprint", 3, basis(0)}};
  result = match_reference_styles(banks, basis(0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "No reference candidates");
  // A broken vector of a skipped blend is never looked at; one that takes part is.
  banks.styles.candidates = {{"deepcode", 2, {}}, {"sprint", 0, basis(0)}};
  EXPECT_TRUE(match_reference_styles(banks, basis(0)));
  banks.styles.candidates.push_back({"winddown", 1, std::vector<float>(kDims, 0.0f)});
  result = match_reference_styles(banks, basis(0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Invalid audio embedding norm");
}

// ---- against the numpy reference ------------------------------------------------------------

float f32_of(const Value& v) {
  // The number is read as a double and then rounded to float. A failed read is flagged but returns
  // 0 so the comparison goes on.
  auto d = json::read_f64(v, json::kParsed);
  EXPECT_TRUE(d);
  return static_cast<float>(d.value_or(0.0));
}

std::vector<float> f32_list(const Value& v) {
  std::vector<float> out;
  for (const Value& x : v.items()) out.push_back(f32_of(x));
  return out;
}

// The reference script pools window embeddings and ranks them with the built-in banks; the
// engine's ranking of the same pooled embedding must give the same records, bit for bit.
TEST(RankingReference, BuiltInBanksRankAsTheNumpyReference) {
  // The script writes its cases as JSON into the test's temporary directory, and a nonzero exit
  // status fails the test.
  const auto cases_file = testing::test_temp_dir() / "cases.json";
  const std::string command = std::string("/usr/bin/python3 ") + TAMBERLIN_SOURCE_DIR +
                              "/tests/fixtures/ranking_reference.py --cases " + cases_file.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto cases = json::parse(testing::read_file_bytes(cases_file));
  ASSERT_TRUE(cases) << cases.error().to_string();
  ASSERT_FALSE(cases->items().empty());

  auto banks = load_ranking_banks();
  ASSERT_TRUE(banks);
  std::set<std::string> confidences;
  for (const Value& c : cases->items()) {
    SCOPED_TRACE(c.find("name")->text());
    // The mean of the windows, summed in F32 in window order.
    const auto& windows = c.find("windows")->items();
    // The pooled length is taken from the first window, so each case must have at least one window
    // of at least that length.
    std::vector<float> pooled(windows[0].items().size(), 0.0f);
    for (const Value& window : windows) {
      const std::vector<float> values = f32_list(window);
      // Float addition is not associative, so summing in window order and then dividing is what
      // lets the pool match the reference bit for bit.
      for (size_t k = 0; k < pooled.size(); ++k) pooled[k] += values[k];
    }
    for (float& x : pooled) x /= static_cast<float>(windows.size());
    const std::vector<float> reference_pool = f32_list(*c.find("pooled"));
    ASSERT_EQ(pooled.size(), reference_pool.size());
    // Ranking is compared only after the pools agree exactly, so any later difference lies in the
    // ranking itself.
    for (size_t k = 0; k < pooled.size(); ++k) ASSERT_EQ(bits(pooled[k]), bits(reference_pool[k])) << k;

    const Value& tags = *c.find("tags");
    auto suggestions = rank_track_tags(*banks, pooled);
    // When the reference records an error, the engine must refuse with the same message text.
    if (const Value* error = tags.find("error")) {
      ASSERT_FALSE(suggestions);
      EXPECT_EQ(suggestions.error().to_string(), error->text());
    } else {
      ASSERT_TRUE(suggestions) << suggestions.error().to_string();
      const auto& expected = tags.find("suggestions")->items();
      ASSERT_EQ(suggestions->size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        const TrackTagSuggestion& s = (*suggestions)[i];
        EXPECT_EQ(s.category, expected[i].find("category")->text());
        EXPECT_EQ(s.value, expected[i].find("value")->text());
        EXPECT_EQ(bits(s.score), bits(f32_of(*expected[i].find("score")))) << s.value;
        EXPECT_EQ(bits(s.margin), bits(f32_of(*expected[i].find("margin")))) << s.value;
        // Order, category, value, score, margin and strongest flag must all agree at every
        // position.
        EXPECT_EQ(s.strongest, expected[i].find("strongest")->as_bool()) << s.value;
      }
    }

    const Value& match = *c.find("match");
    auto matches = match_reference_styles(*banks, pooled);
    if (const Value* error = match.find("error")) {
      ASSERT_FALSE(matches);
      EXPECT_EQ(matches.error().to_string(), error->text());
    } else {
      ASSERT_TRUE(matches) << matches.error().to_string();
      const auto& expected = match.find("matches")->items();
      ASSERT_EQ(matches->matches.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        const ReferenceMatch& m = matches->matches[i];
        EXPECT_EQ(m.mood_id, expected[i].find("mood_id")->text());
        EXPECT_EQ(std::to_string(m.blend), expected[i].find("blend")->text());
        EXPECT_EQ(bits(m.score), bits(f32_of(*expected[i].find("score")))) << m.mood_id;
      }
      // The confidence is compared through its text name, which is the form the reference writes.
      EXPECT_EQ(reference_confidence_name(matches->confidence), match.find("confidence")->text());
      confidences.insert(match.find("confidence")->text());
    }
  }
  // The cases reach every confidence.
  EXPECT_EQ(confidences, (std::set<std::string>{"strong", "possible", "unreliable"}));
}

}  // namespace
}  // namespace tamberlin
