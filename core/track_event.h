// What a track-service job tells the desktop application: progress, then one result or
// one error, each as one compact JSON line; the same records as JSON values for receipts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin {

enum class TrackStage : uint8_t {
  Queued = 0,
  Reading = 1,
  LoadingModel = 2,
  Analyzing = 3,
  Ranking = 4,
  Encoding = 5,
  Sampling = 6,
  Decoding = 7,
  Saving = 8,
  Releasing = 9,
};
std::string_view track_stage_name(TrackStage stage);  // "queued" ... "releasing"

struct TrackProgress {
  TrackStage stage = TrackStage::Queued;
  uint64_t completed = 0;
  uint64_t total = 0;
  friend bool operator==(const TrackProgress&, const TrackProgress&) = default;
};
// Progress with completed = min(done, total).
TrackProgress track_progress(TrackStage stage, uint64_t done, uint64_t total);

// A tempo estimate within 30..300 bpm and a confidence within 0..1; only
// `checked_track_tempo` makes one.
class TrackTempo {
 public:
  double bpm() const { return bpm_; }
  double strength() const { return strength_; }
  friend bool operator==(const TrackTempo&, const TrackTempo&) = default;

 private:
  friend std::optional<TrackTempo> checked_track_tempo(double bpm, double strength);
  TrackTempo(double bpm, double strength) : bpm_(bpm), strength_(strength) {}
  double bpm_;
  double strength_;
};
// Present exactly when both values are finite and within their ranges; values unchanged.
std::optional<TrackTempo> checked_track_tempo(double bpm, double strength);

struct TrackTagSuggestion {
  std::string category;
  std::string value;
  float score = 0;
  float margin = 0;
  bool strongest = false;
  friend bool operator==(const TrackTagSuggestion&, const TrackTagSuggestion&) = default;
};

enum class ReferenceConfidence : uint8_t { Strong = 0, Possible = 1, Unreliable = 2 };
std::string_view reference_confidence_name(ReferenceConfidence confidence);

struct ReferenceMatch {
  std::string mood_id;
  uint8_t blend = 0;
  float score = 0;
  friend bool operator==(const ReferenceMatch&, const ReferenceMatch&) = default;
};

struct TrackArtifact {
  std::filesystem::path path;     // the job's main output
  std::filesystem::path receipt;  // the job's receipt file
  std::filesystem::path guide;    // the guide file written or used
  std::string pipeline_id;
  friend bool operator==(const TrackArtifact&, const TrackArtifact&) = default;
};

struct TempoResult {
  double duration = 0;
  std::optional<TrackTempo> tempo;
};
struct AnalysisResult {
  double duration = 0;
  std::vector<TrackTagSuggestion> suggestions;
  std::optional<TrackTempo> tempo;
};
struct MatchResult {
  double duration = 0;
  std::vector<ReferenceMatch> matches;
  ReferenceConfidence confidence = ReferenceConfidence::Unreliable;
};
struct GuideResult {
  TrackArtifact artifact;
};
struct RenderResult {
  TrackArtifact artifact;
};
// Written with "kind" "tempo", "analysis", "match", "guide", "render" in this order.
using TrackResult = std::variant<TempoResult, AnalysisResult, MatchResult, GuideResult, RenderResult>;

enum class TrackErrorCode : uint8_t {
  InvalidRequest = 0,
  AudioDecode = 1,
  InvalidEmbedding = 2,
  MissingModel = 3,
  Unsupported = 4,
  Busy = 5,
  ResourceLimit = 6,
  Io = 7,
  Inference = 8,
  Cancelled = 9,
};
std::string_view track_error_code_name(TrackErrorCode code);  // "invalid_request" ...

// A job's failure as one sentence for the user.
struct TrackError {
  TrackErrorCode code = TrackErrorCode::InvalidRequest;
  std::string message;
  friend bool operator==(const TrackError&, const TrackError&) = default;
};
// The error as a cause in an error chain: its text is the message alone, and it keeps the
// code, so `track_error_in` finds the TrackError again under any outer texts.
Error track_error_as_error(const TrackError& error);
// The TrackError that an error chain ends in, when `track_error_as_error` made its end.
std::optional<TrackError> track_error_in(const Error& error);
// TrackError { code: Cancelled, message: "Cancelled." }
std::string track_error_debug_text(const TrackError& error);

// What a track job hands back: its result, or the error that ended it.
using TrackOutcome = std::expected<TrackResult, TrackError>;

// {cancelled, "Cancelled."} when the flag has been set; only reads the flag.
std::optional<TrackError> cancelled_track_error(const CancelFlag& flag);

struct TrackEvent {
  uint64_t request_id = 0;
  std::variant<TrackProgress, TrackResult, TrackError> body;  // progress, completed, failed
};

// Compact JSON text appended to `out`. Only a path that is not UTF-8 (inside a guide or
// render artifact) fails, with "path contains invalid UTF-8 characters"; then nothing is
// appended.
Result<void> write_track_event(const TrackEvent& event, std::string& out);
Result<void> write_track_result(const TrackResult& result, std::string& out);
void write_track_progress(const TrackProgress& progress, std::string& out);
void write_track_error(const TrackError& error, std::string& out);
// The event's whole line without its line feed.
Result<std::string> track_event_text(const TrackEvent& event);

// The same records as JSON values, with the same keys, order and number texts.
Result<json::Value> track_result_to_json(const TrackResult& result);
json::Value track_tempo_to_json(const TrackTempo& tempo);
json::Value tag_suggestion_to_json(const TrackTagSuggestion& suggestion);
json::Value reference_match_to_json(const ReferenceMatch& match);
Result<json::Value> track_artifact_to_json(const TrackArtifact& artifact);
json::Value reference_confidence_to_json(ReferenceConfidence confidence);

}  // namespace tamberlin
