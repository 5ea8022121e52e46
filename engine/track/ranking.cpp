/*
 * Ranks a track's pooled audio embedding against two banks parsed from JSON text: a style bank of
 * mood candidates and a tag bank of category and value entries. load_ranking_banks parses both,
 * then checks the schema, the dimensions, the tag transform name, that neither bank is empty and
 * that every vector is finite with a usable norm. rank_track_tags and match_reference_styles both
 * turn the pooled vector into a unit query first, score it with cosine_score, which normalizes
 * each bank vector on every call, and order results with ranks_before. Float sums run in index
 * order, so the same inputs always give the same scores.
 */
#include "engine/track/ranking.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "core/json/record_reader.h"

namespace tamberlin {

namespace {

using json::field;
using json::FieldSpec;
using json::ReadContext;
using json::Value;

constexpr std::string_view kUnsupportedBanks = "Unsupported audio ranking banks";
constexpr std::string_view kMissingBank = "Missing audio ranking bank";
constexpr std::string_view kInvalidRankingVector = "Invalid ranking vector";
constexpr std::string_view kInvalidEmbedding = "Invalid audio embedding";
constexpr std::string_view kInvalidNorm = "Invalid audio embedding norm";
constexpr std::string_view kDimensionMismatch = "Audio embedding dimension mismatch";
constexpr std::string_view kNoCandidates = "No reference candidates";

// Banks must declare this schema and kRankingDimensions, and the tag bank must name this
// transform, or loading fails with kUnsupportedBanks.
constexpr uint32_t kBankSchema = 1;
constexpr std::string_view kTagTransform = "unit-category-mean-unit";

// Minus infinity as a threshold lets every finite score through.
constexpr float kNoThreshold = -std::numeric_limits<float>::infinity();
struct CategoryRule {
  std::string_view category;
  float threshold;
};
// Categories in the order their suggestions are produced; only texture and nature drop scores
// below a threshold.
constexpr CategoryRule kCategories[] = {
    {"genre", kNoThreshold}, {"moods", kNoThreshold}, {"instruments", kNoThreshold},
    {"texture", 0.2f},       {"nature", 0.3f},
};
// At most this many top entries per category are considered, before thresholds apply; at most
// kMatchesReturned moods are returned.
constexpr size_t kSuggestionsPerCategory = 3;
constexpr size_t kMatchesReturned = 3;
// Strong needs a best score of at least kStrongScore and a lead of at least kStrongLead over the
// runner-up; Possible needs only a best of at least kPossibleScore.
constexpr float kStrongScore = 0.55f;
constexpr float kStrongLead = 0.05f;
constexpr float kPossibleScore = 0.4f;

// Only candidates with blend index 0, 1 or 4 are scored in match_reference_styles; the others are
// ignored there but still checked when the banks load.
bool takes_part_in_matching(uint8_t blend_index) { return blend_index == 0 || blend_index == 1 || blend_index == 4; }

// ---- reading the bank texts ---------------------------------------------------------------

// A JSON number as an F32: an integer converts straight to the nearest F32, any other number
// through the nearest double.
Result<float> read_bank_value(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return fail(json::invalid_type(v, ctx, "f32"));
  const std::string& text = v.text();
  // Text with no fraction or exponent is taken as an integer: its magnitude parses into a uint64
  // and converts to float in one rounding, with the sign applied afterwards, so "-0" yields -0.0f.
  if (text.find_first_of(".eE") == std::string::npos) {
    const bool negative = text.front() == '-';
    const char* first = text.data() + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), magnitude);
    // A magnitude beyond the uint64 range, or text that from_chars does not consume fully, falls
    // through to the double path below.
    if (ec == std::errc() && end == text.data() + text.size()) {
      const float value = static_cast<float>(magnitude);
      return negative ? -value : value;
    }
  }
  auto d = json::read_f64(v, ctx);
  if (!d) return fail(d.error());
  return static_cast<float>(*d);
}

Result<std::vector<float>> read_embedding(const Value& v, const ReadContext& ctx) {
  if (!v.is_array()) return fail(json::invalid_type(v, ctx, "a sequence"));
  std::vector<float> values;
  values.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto value = read_bank_value(item, ctx);
    if (!value) return fail(value.error());
    values.push_back(*value);
  }
  return values;
}

// Reads a JSON array item by item with read_one, stopping at the first item that fails and
// returning its error.
template <typename T, typename ReadOne>
Result<std::vector<T>> read_list(const Value& v, const ReadContext& ctx, ReadOne read_one) {
  if (!v.is_array()) return fail(json::invalid_type(v, ctx, "a sequence"));
  std::vector<T> list;
  list.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto one = read_one(item);
    if (!one) return fail(one.error());
    list.push_back(std::move(*one));
  }
  return list;
}

// Each reader captures ctx by reference, so it may be called only while that context lives; the
// bank readers pass json::kText.
auto text_reader(const ReadContext& ctx) {
  return [&ctx](const Value& x) { return json::read_string(x, ctx); };
}
auto unsigned_reader(const ReadContext& ctx, uint64_t max, std::string_view type_name) {
  return [&ctx, max, type_name](const Value& x) { return json::read_unsigned(x, ctx, max, type_name); };
}
auto embedding_reader(const ReadContext& ctx) {
  return [&ctx](const Value& x) { return read_embedding(x, ctx); };
}

// The "blendIndex" reader rejects values above UINT8_MAX, so the stored index always fits a u8.
Result<Style> read_style(const Value& v, const ReadContext& ctx) {
  Style style;
  const std::vector<FieldSpec> fields = {
      field("moodID", true, style.mood_id, text_reader(ctx)),
      field("blendIndex", true, style.blend_index, unsigned_reader(ctx, UINT8_MAX, "u8")),
      field("embedding", true, style.embedding, embedding_reader(ctx)),
  };
  if (auto ok = json::read_record(v, ctx, fields, "struct Style", true); !ok) return fail(ok.error());
  return style;
}

Result<Tag> read_tag(const Value& v, const ReadContext& ctx) {
  Tag tag;
  const std::vector<FieldSpec> fields = {
      field("category", true, tag.category, text_reader(ctx)),
      field("value", true, tag.value, text_reader(ctx)),
      field("embedding", true, tag.embedding, embedding_reader(ctx)),
  };
  if (auto ok = json::read_record(v, ctx, fields, "struct Tag", true); !ok) return fail(ok.error());
  return tag;
}

// ---- sums and norms -----------------------------------------------------------------------

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

// The F32 root of the F32 sum of squares in index order; nothing when the sum is not above
// zero or the root is infinite.
std::optional<float> valid_norm(std::span<const float> values) {
  float sum = 0.0f;
  // Squares accumulate in float in index order, so the sum, and the norm from it, follow that
  // order exactly. Example: {3, 4} sums to 25 and gives a norm of 5.
  for (float x : values) sum += x * x;
  // The negated comparison also rejects a NaN sum; an all-zero vector sums to 0 and is rejected
  // too.
  if (!(sum > 0.0f)) return std::nullopt;
  const float norm = std::sqrt(sum);
  // A sum that overflowed to infinity gives an infinite root, which is rejected.
  if (std::isinf(norm)) return std::nullopt;
  return norm;
}

Result<void> check_bank_vector(std::span<const float> values) {
  // The checks run in this order, so a vector of the wrong length reports kInvalidRankingVector
  // even when it also holds non-finite values.
  if (values.size() != kRankingDimensions) return fail(std::string(kInvalidRankingVector));
  if (!all_finite(values)) return fail(std::string(kInvalidEmbedding));
  if (!valid_norm(values)) return fail(std::string(kInvalidNorm));
  return {};
}

// The pooled embedding divided by its norm, one F32 division per value.
Result<std::vector<float>> unit_query(std::span<const float> pooled) {
  // The same checks as for bank vectors, except that a length mismatch reports kDimensionMismatch.
  if (pooled.size() != kRankingDimensions) return fail(std::string(kDimensionMismatch));
  if (!all_finite(pooled)) return fail(std::string(kInvalidEmbedding));
  const auto norm = valid_norm(pooled);
  if (!norm) return fail(std::string(kInvalidNorm));
  std::vector<float> unit(pooled.size());
  for (size_t i = 0; i < pooled.size(); ++i) unit[i] = pooled[i] / *norm;
  return unit;
}

// ---- ranking order ------------------------------------------------------------------------

// Keys that order F32 values as the IEEE total order does (-NaN < -inf < -0 < +0 < +inf < NaN).
uint32_t total_order_key(float value) {
  // Negative values have every bit inverted, so a larger magnitude gives a smaller key;
  // non-negative values get the sign bit set, placing them above all negatives. Example: +0.0f
  // (bits 0) becomes 0x80000000 and -0.0f (bits 0x80000000) becomes 0x7FFFFFFF, so -0 sorts below
  // +0.
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Higher score first; equal scores by their text in ascending byte order.
bool ranks_before(float a, std::string_view a_text, float b, std::string_view b_text) {
  const uint32_t a_key = total_order_key(a);
  const uint32_t b_key = total_order_key(b);
  // Comparing keys rather than floats keeps a strict weak order even with NaN, which the sorts
  // below rely on.
  if (a_key != b_key) return a_key > b_key;
  // The text decides only when both keys are identical, so two scores of 0.5 put "ambient" before
  // "drone".
  return a_text < b_text;
}

ReferenceConfidence confidence_of(float best, float second) {
  // Example: best 0.6 with second 0.5 is Strong; best 0.6 with second 0.58 leads by only 0.02 and
  // is Possible; best 0.3 is Unreliable whatever the second.
  if (best >= kStrongScore && best - second >= kStrongLead) return ReferenceConfidence::Strong;
  if (best >= kPossibleScore) return ReferenceConfidence::Possible;
  return ReferenceConfidence::Unreliable;
}

}  // namespace

Result<StyleBank> read_style_bank(std::string_view text) {
  auto root = json::parse_record_text(text);
  if (!root) return fail(root.error());
  const ReadContext& ctx = json::kText;
  StyleBank bank;
  const std::vector<FieldSpec> fields = {
      field("schema", true, bank.schema, unsigned_reader(ctx, UINT32_MAX, "u32")),
      field("embeddingDimensions", true, bank.embedding_dimensions, unsigned_reader(ctx, UINT64_MAX, "u64")),
      field("candidates", true, bank.candidates,
            [&ctx](const Value& x) {
              return read_list<Style>(x, ctx, [&ctx](const Value& item) { return read_style(item, ctx); });
            }),
  };
  if (auto ok = json::read_record(*root, ctx, fields, "struct StyleBank", true); !ok) return fail(ok.error());
  return bank;
}

Result<TagBank> read_tag_bank(std::string_view text) {
  auto root = json::parse_record_text(text);
  if (!root) return fail(root.error());
  const ReadContext& ctx = json::kText;
  TagBank bank;
  const std::vector<FieldSpec> fields = {
      field("schema", true, bank.schema, unsigned_reader(ctx, UINT32_MAX, "u32")),
      field("dimensions", true, bank.dimensions, unsigned_reader(ctx, UINT64_MAX, "u64")),
      field("transform", true, bank.transform, text_reader(ctx)),
      field("entries", true, bank.entries,
            [&ctx](const Value& x) {
              return read_list<Tag>(x, ctx, [&ctx](const Value& item) { return read_tag(item, ctx); });
            }),
  };
  if (auto ok = json::read_record(*root, ctx, fields, "struct TagBank", true); !ok) return fail(ok.error());
  return bank;
}

Result<RankingBanks> load_ranking_banks() { return load_ranking_banks(style_bank_text(), tag_bank_text()); }

Result<RankingBanks> load_ranking_banks(std::string_view style_text, std::string_view tag_text) {
  RankingBanks banks;
  // 1. Both texts parse.
  auto styles = read_style_bank(style_text);
  if (!styles) return fail(styles.error());
  banks.styles = std::move(*styles);
  auto tags = read_tag_bank(tag_text);
  if (!tags) return fail(tags.error());
  banks.tags = std::move(*tags);
  // 2. The versions and dimensions this engine reads.
  if (banks.styles.schema != kBankSchema || banks.tags.schema != kBankSchema ||
      banks.styles.embedding_dimensions != kRankingDimensions || banks.tags.dimensions != kRankingDimensions ||
      banks.tags.transform != kTagTransform)
    return fail(std::string(kUnsupportedBanks));
  // 3. Something to rank against.
  if (banks.styles.candidates.empty() || banks.tags.entries.empty()) return fail(std::string(kMissingBank));
  // 4. Every vector, candidates first; the first failing one decides.
  for (const Style& style : banks.styles.candidates)
    if (auto ok = check_bank_vector(style.embedding); !ok) return fail(ok.error());
  for (const Tag& tag : banks.tags.entries)
    if (auto ok = check_bank_vector(tag.embedding); !ok) return fail(ok.error());
  return banks;
}

Result<float> cosine_score(std::span<const float> unit_query, std::span<const float> bank_vector) {
  if (unit_query.size() != bank_vector.size()) return fail(std::string(kDimensionMismatch));
  // An empty bank vector fails here even if the query is empty too.
  if (bank_vector.empty() || !all_finite(bank_vector)) return fail(std::string(kInvalidEmbedding));
  const auto norm = valid_norm(bank_vector);
  if (!norm) return fail(std::string(kInvalidNorm));
  // Each bank value is divided by the bank norm before multiplying, and products accumulate in
  // float in index order. Example: query {0.6, 0.8} against bank {3, 4}, norm 5, gives 0.6 × 0.6 +
  // 0.8 × 0.8 = 1.
  float score = 0.0f;
  for (size_t i = 0; i < bank_vector.size(); ++i) {
    const float w = bank_vector[i] / *norm;
    score += w * unit_query[i];
  }
  return score;
}

Result<std::vector<TagScore>> category_scores(std::span<const Tag> entries, std::string_view category,
                                              std::span<const float> unit_query) {
  std::vector<TagScore> scores;
  // Scores keep bank order, and each TagScore points into entries, so they are valid only while
  // that storage stays unchanged.
  for (const Tag& tag : entries) {
    if (tag.category != category) continue;
    auto score = cosine_score(unit_query, tag.embedding);
    if (!score) return fail(score.error());
    scores.push_back(TagScore{&tag, *score});
  }
  return scores;
}

Result<std::vector<TrackTagSuggestion>> rank_track_tags(const RankingBanks& banks, std::span<const float> pooled) {
  auto query = unit_query(pooled);
  if (!query) return fail(query.error());
  std::vector<TrackTagSuggestion> suggestions;
  for (const CategoryRule& rule : kCategories) {
    auto scores = category_scores(banks.tags.entries, rule.category, *query);
    if (!scores) return fail(scores.error());
    // The stable sort keeps bank order for entries whose score and value text are both equal.
    std::stable_sort(scores->begin(), scores->end(), [](const TagScore& a, const TagScore& b) {
      return ranks_before(a.score, a.tag->value, b.score, b.tag->value);
    });
    // A category with no entries adds no suggestions.
    if (scores->empty()) continue;
    const float top1 = (*scores)[0].score;
    // With a single entry the runner-up counts as 0, so the margin equals the top score; every
    // suggestion of a category carries the same margin.
    const float top2 = scores->size() > 1 ? (*scores)[1].score : 0.0f;
    const float margin = top1 - top2;
    const size_t considered = std::min(scores->size(), kSuggestionsPerCategory);
    for (size_t i = 0; i < considered; ++i) {
      const TagScore& scored = (*scores)[i];
      // The threshold applies after taking the top three, so a category may yield fewer
      // suggestions or none, and if its top entry fails, none is marked first. Example: texture
      // scores 0.25, 0.18, 0.10 yield one suggestion with margin 0.07.
      if (!(scored.score >= rule.threshold)) continue;
      suggestions.push_back(
          TrackTagSuggestion{std::string(rule.category), scored.tag->value, scored.score, margin, i == 0});
    }
  }
  return suggestions;
}

Result<ReferenceMatches> match_reference_styles(const RankingBanks& banks, std::span<const float> pooled) {
  auto query = unit_query(pooled);
  if (!query) return fail(query.error());
  // The best candidate of each mood; a mood not yet seen stands at minus infinity, so the
  // first candidate in bank order keeps a tie.
  std::map<std::string, ReferenceMatch, std::less<>> kept;
  for (const Style& candidate : banks.styles.candidates) {
    if (!takes_part_in_matching(candidate.blend_index)) continue;
    auto score = cosine_score(*query, candidate.embedding);
    if (!score) return fail(score.error());
    auto found = kept.find(candidate.mood_id);
    const float standing = found == kept.end() ? -std::numeric_limits<float>::infinity() : found->second.score;
    if (!(*score > standing)) continue;
    // Replacing the map entry stores the mood, blend index and score of the better candidate.
    kept[candidate.mood_id] = ReferenceMatch{candidate.mood_id, candidate.blend_index, *score};
  }
  // The map holds the moods in ascending byte order; the stable sort keeps it for equal scores.
  std::vector<ReferenceMatch> matches;
  matches.reserve(kept.size());
  for (auto& [mood, match] : kept) matches.push_back(std::move(match));
  std::stable_sort(matches.begin(), matches.end(), [](const ReferenceMatch& a, const ReferenceMatch& b) {
    return ranks_before(a.score, a.mood_id, b.score, b.mood_id);
  });
  // The list is empty when no candidate has a participating blend index.
  if (matches.empty()) return fail(std::string(kNoCandidates));
  const float best = matches[0].score;
  // With a single mood the runner-up is minus infinity, so the lead is infinite and the best score
  // alone decides between Strong and Possible.
  const float second = matches.size() > 1 ? matches[1].score : -std::numeric_limits<float>::infinity();
  ReferenceMatches result;
  // Confidence is judged on the full list, before it is cut to kMatchesReturned.
  result.confidence = confidence_of(best, second);
  if (matches.size() > kMatchesReturned) matches.resize(kMatchesReturned);
  result.matches = std::move(matches);
  return result;
}

}  // namespace tamberlin
