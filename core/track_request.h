// One job of the track service: the audio file, the operation to run on it, an optional
// saved guide and the number that names the job's events. Read from JSON text or from a
// parsed command, built by the verification controls, and checked before a job runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json/json.h"
#include "core/model_kind.h"
#include "core/stored_guide.h"
#include "core/track_event.h"

namespace tamberlin {

inline constexpr std::string_view kTrackServiceSchema = "tamberlin.track-service/1";

struct TempoOperation {
  friend bool operator==(const TempoOperation&, const TempoOperation&) = default;
};
struct AnalyzeOperation {
  friend bool operator==(const AnalyzeOperation&, const AnalyzeOperation&) = default;
};
struct MatchOperation {
  friend bool operator==(const MatchOperation&, const MatchOperation&) = default;
};
struct EncodeGuideOperation {
  ModelKind model = ModelKind::SmallMusic;
  double offset = 0;
  std::optional<double> seconds;  // none: the encoding job chooses the length
  double strength = 0;
  std::filesystem::path directory;
  friend bool operator==(const EncodeGuideOperation&, const EncodeGuideOperation&) = default;
};
struct GuidedRenderOperation {
  ModelKind model = ModelKind::SmallMusic;
  double offset = 0;
  double seconds = 0;
  double strength = 0;
  std::string prompt;
  uint64_t seed = 0;
  std::filesystem::path directory;
  friend bool operator==(const GuidedRenderOperation&, const GuidedRenderOperation&) = default;
};
// Variant numbers 0 to 4: "tempo", "analyze", "match", "encode_guide", "guided_render".
using TrackOperation =
    std::variant<TempoOperation, AnalyzeOperation, MatchOperation, EncodeGuideOperation, GuidedRenderOperation>;
std::string_view track_operation_name(const TrackOperation& operation);

struct TrackRequest {
  std::string schema;
  uint64_t request_id = 0;
  std::filesystem::path source;  // the audio file, or the stored guide file when `guide` is set
  std::optional<CheckedStoredGuide> guide;
  TrackOperation operation;
  friend bool operator==(const TrackRequest&, const TrackRequest&) = default;
};

// Reads a request from JSON text (the track control modes' request files).
Result<TrackRequest> read_track_request(std::string_view text);
// Reads a request from a parsed value (the "request" member of a "track" command).
Result<TrackRequest> track_request_from_value(const json::Value& value);

// A request of the current schema without a guide.
TrackRequest new_track_request(uint64_t request_id, std::filesystem::path source, TrackOperation operation);

// Nothing when the request may run, else an invalid_request error with one of the
// sentences "Choose an audio file.", "Choose a track rendering action for this saved
// guide." and "Check the selected part of the track and try again.".
std::expected<void, TrackError> validate_track_request(const TrackRequest& request);

}  // namespace tamberlin
