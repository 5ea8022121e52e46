// engine/track: the user's own tracks. Decoding, analysis windows, MusicCoCa embeddings through
// LiteRT, tempo, ranking against the built-in banks, and the track jobs' progress lines.
//
// Track analysis: the track operations "tempo", "analyze" and "match" on the user's own
// audio file, run to their end on the calling thread: the track's analysis windows, its
// tempo, one MusicCoCa embedding per window, their mean, and its ranking against the
// built-in tag and style banks. Every failure ends as one fixed sentence for the user.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/model.h"
#include "engine/track/analysis_windows.h"
#include "engine/track/litert.h"
#include "engine/track/ranking.h"

namespace tamberlin {

// Where a running job's progress records go.
using TrackProgressSink = std::function<void(const TrackProgress&)>;

// Runs one "tempo", "analyze" or "match" job; its progress goes out through
// `emit_track_event` with `request_id`. "encode_guide" and "guided_render" are refused.
TrackOutcome run_track_analysis(const Catalogue& catalogue, const TrackRequest& request, const CancelFlag& cancel,
                                uint64_t request_id);

// The same job with its progress records handed to `sink` (in the order they happen).
TrackOutcome run_track_analysis_reporting(const Catalogue& catalogue, const TrackRequest& request,
                                          const CancelFlag& cancel, const TrackProgressSink& sink);

// The fixed answers to failures of an embedding run, of the ranking banks, of style
// matching and of tag ranking; the failure itself is discarded.
TrackError analysis_retry_error(const Error& cause);           // inference
TrackError listening_files_outdated_error(const Error& cause);  // invalid_embedding
TrackError no_match_error(const Error& cause);                 // invalid_embedding
TrackError analysis_failed_error(const Error& cause);          // invalid_embedding

// The pieces of the listening road that the analysis controls run with files of their own.

// Checks every file of the MusicCoCa pack (as it stands on this platform) in `folder`, in
// list order, by size and SHA-256, and keeps it held in `verifier`. A cancel check comes
// before each file. Errors: {missing_model, "The track listening files are unavailable."} when the list
// cannot be built, {missing_model, "Download the track listening files again."} at the
// first file that fails, {cancelled, "Cancelled."}.
std::expected<void, TrackError> verify_listening_files(const Catalogue& catalogue, const std::filesystem::path& folder,
                                                       AssetVerifier& verifier, const CancelFlag& cancel);

// The MusicCoCa files of `folder` as the descriptors of `verifier` hold them (a file it does
// not hold keeps its name), so that what is loaded is what was verified even when a name in
// the folder is replaced after the check.
MusicCoCaFiles verified_musiccoca_files(const AssetVerifier& verifier, const std::filesystem::path& folder);

// The mean of the window embeddings of a track, summed and divided in F32, in window order.
class EmbeddingPool {
 public:
  EmbeddingPool();
  // Adds one window's embedding; {invalid_embedding, "Couldn’t analyze this track."} unless
  // it holds exactly 768 finite values (then nothing is added).
  std::expected<void, TrackError> add(std::span<const float> embedding);
  size_t windows() const { return windows_; }
  // The sum divided by the window count (as F32); the sum itself before any window.
  std::vector<float> mean() const;

 private:
  std::vector<float> sum_;
  size_t windows_ = 0;
};

// The ranking banks, or `listening_files_outdated_error`.
std::expected<RankingBanks, TrackError> load_listening_banks();

// The "match" result of a pooled embedding; a matching failure gives `no_match_error`.
std::expected<MatchResult, TrackError> track_match_result(const RankingBanks& banks, std::span<const float> pooled,
                                                          double duration);
// The "analysis" result: the tag suggestions of a pooled embedding (a failure gives
// `analysis_failed_error`), then the tempo of the windows (an estimate that fails gives
// `audio_read_error` of the flag).
std::expected<AnalysisResult, TrackError> track_analysis_result(const RankingBanks& banks,
                                                                std::span<const float> pooled,
                                                                const ModelWindows& windows, const CancelFlag& cancel);

}  // namespace tamberlin
