// Ranking a track's pooled MusicCoCa embedding against the two banks built into the engine:
// tag suggestions by category ("analyze") and reference style matches ("match"). Scores are
// cosines computed in single precision, one element after the other in index order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/track_event.h"

namespace tamberlin {

// Values in every bank embedding and in a pooled embedding.
inline constexpr size_t kRankingDimensions = 768;

// One point of a reference style: blendIndex 0 and 4 are its two ends, 1 to 3 lie between.
struct Style {
  std::string mood_id;        // "moodID"
  uint8_t blend_index = 0;    // "blendIndex"
  std::vector<float> embedding;
};

struct StyleBank {
  uint32_t schema = 0;                // must be 1
  uint64_t embedding_dimensions = 0;  // "embeddingDimensions", must be 768
  std::vector<Style> candidates;
};

struct Tag {
  std::string category;  // "genre", "moods", "instruments", "texture" or "nature" to be used
  std::string value;     // the tag shown to the user
  std::vector<float> embedding;
};

struct TagBank {
  uint32_t schema = 0;      // must be 1
  uint64_t dimensions = 0;  // must be 768
  std::string transform;    // must be "unit-category-mean-unit"; compared, never applied
  std::vector<Tag> entries;
};

// Both banks, read and validated by one call of `load_ranking_banks`.
struct RankingBanks {
  StyleBank styles;
  TagBank tags;
};

// One scored tag of a category; `tag` points into the bank that was scored.
struct TagScore {
  const Tag* tag = nullptr;
  float score = 0;
};

// What `match_reference_styles` finds: at most three matches, best first.
struct ReferenceMatches {
  std::vector<ReferenceMatch> matches;
  ReferenceConfidence confidence = ReferenceConfidence::Unreliable;
};

// The built-in bank texts, compact JSON on one line followed by a line feed.
std::string_view style_bank_text();
std::string_view tag_bank_text();

// Reads one bank text, refusing with the JSON reader's texts and the place in the text
// ("missing field `moodID` at line 1 column ..."). The records are named "struct StyleBank",
// "struct Style", "struct TagBank" and "struct Tag"; each may also be written as an array of
// its values in key order. Unknown keys are skipped. Numbers become the nearest F32 (an
// integer directly, any other number through the nearest double).
Result<StyleBank> read_style_bank(std::string_view text);
Result<TagBank> read_tag_bank(std::string_view text);

// Parses and validates both built-in banks anew. Errors: the JSON reader's message,
// "Unsupported audio ranking banks", "Missing audio ranking bank", "Invalid ranking vector",
// "Invalid audio embedding", "Invalid audio embedding norm".
Result<RankingBanks> load_ranking_banks();
// The same for two given texts, the style bank's first.
Result<RankingBanks> load_ranking_banks(std::string_view style_text, std::string_view tag_text);

// Suggestions for "genre", "moods", "instruments", "texture" and "nature" in this order, at
// most three per category, best first. Errors: "Audio embedding dimension mismatch",
// "Invalid audio embedding", "Invalid audio embedding norm".
Result<std::vector<TrackTagSuggestion>> rank_track_tags(const RankingBanks& banks, std::span<const float> pooled);

// The best candidate of blendIndex 0, 1 or 4 per mood, the three best moods and the
// confidence of the best. Errors: those of `rank_track_tags` and "No reference candidates".
Result<ReferenceMatches> match_reference_styles(const RankingBanks& banks, std::span<const float> pooled);

// The cosine of a unit query and a bank vector, which is made unit first.
Result<float> cosine_score(std::span<const float> unit_query, std::span<const float> bank_vector);

// The entries whose category is `category` (byte for byte), scored in bank order; the first
// failing score ends the walk with its error.
Result<std::vector<TagScore>> category_scores(std::span<const Tag> entries, std::string_view category,
                                              std::span<const float> unit_query);

}  // namespace tamberlin
