/*
 * Runs one track request to an outcome: either a tempo-only pass, or a listening pass that
 * verifies the installed MusicCoCa files, loads the model, embeds each model window of the track,
 * averages the embeddings and ranks the mean against the built-in banks for tag suggestions or
 * style matches. AnalysisJob holds the catalogue, request, cancel flag and progress sink by
 * reference and dispatches on the request's operation. Progress runs Reading then Analyzing for
 * tempo, and LoadingModel, Reading, Analyzing, Ranking, Releasing for listening. Errors from lower
 * steps are mapped here onto the fixed user sentences below.
 */
#include "engine/track/track_analysis.h"

#include <cmath>
#include <utility>
#include <variant>

#include "dsp/tempo.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/download.h"
#include "engine/catalogue/music_files.h"
#include "engine/track/litert.h"
#include "engine/track/track_progress.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Values in one MusicCoCa embedding, the same 768 the ranking banks require, so the pooled mean
// can be ranked as is.
constexpr size_t kEmbeddingValues = 768;

// The user's sentences of the listening road, each chosen by the step that failed.
constexpr const char* kMusicFilesFolder = "Couldn\u2019t open the music files folder.";
constexpr const char* kListeningFilesFirst = "Download the track listening files first.";
constexpr const char* kListeningFilesUnavailable = "The track listening files are unavailable.";
constexpr const char* kListeningFilesAgain = "Download the track listening files again.";
constexpr const char* kListeningFilesOpen = "Couldn\u2019t open the track listening files.";
constexpr const char* kAnalyzeRetry = "Couldn\u2019t analyze this track. Try again.";
constexpr const char* kAnalyzeFailed = "Couldn\u2019t analyze this track.";
constexpr const char* kListeningFilesOutdated = "The track listening files need to be updated.";
constexpr const char* kNoMatch = "Couldn\u2019t find a match for this track.";
constexpr const char* kCreatingMusic = "Creating music from a track is not available yet.";

// Converts at the return into any std::expected whose error type is TrackError, including
// TrackOutcome.
std::unexpected<TrackError> track_failure(TrackErrorCode code, const char* message) {
  return std::unexpected(TrackError{code, message});
}

// No estimate means no tempo; otherwise checked_track_tempo decides from the bpm and strength.
std::optional<TrackTempo> tempo_of(const std::optional<TempoEstimate>& estimate) {
  if (!estimate) return std::nullopt;
  return checked_track_tempo(estimate->bpm, estimate->strength);
}

// One running job: its request, flag and progress sink.
class AnalysisJob {
 public:
  // Only references are kept, so every argument must outlive the job; run_track_analysis_reporting
  // uses it as a temporary.
  AnalysisJob(const Catalogue& catalogue, const TrackRequest& request, const CancelFlag& cancel,
              const TrackProgressSink& sink)
      : catalogue_(catalogue), request_(request), cancel_(cancel), sink_(sink) {}

  TrackOutcome run();

 private:
  TrackOutcome tempo_road();
  TrackOutcome listening_road(bool match);
  TrackOutcome listen(bool match);

  // With an empty sink, progress is dropped.
  void progress(TrackStage stage, uint64_t done, uint64_t total) const {
    if (sink_) sink_(track_progress(stage, done, total));
  }
  std::expected<void, TrackError> cancel_check() const {
    if (auto cancelled = cancelled_track_error(cancel_)) return std::unexpected(std::move(*cancelled));
    return {};
  }
  // Every outcome decided after the operation check passes this last cancel check.
  TrackOutcome final_check(TrackOutcome outcome) const {
    if (auto cancelled = cancelled_track_error(cancel_)) return std::unexpected(std::move(*cancelled));
    return outcome;
  }

  const Catalogue& catalogue_;
  const TrackRequest& request_;
  const CancelFlag& cancel_;
  const TrackProgressSink& sink_;
};

// Validation precedes the cancel check, so an invalid request is refused even when already
// cancelled. An operation other than tempo, analyze or match ends as Unsupported, still through
// the final check.
TrackOutcome AnalysisJob::run() {
  if (auto valid = validate_track_request(request_); !valid) return std::unexpected(std::move(valid.error()));
  if (auto ok = cancel_check(); !ok) return std::unexpected(std::move(ok.error()));
  if (std::holds_alternative<TempoOperation>(request_.operation)) return tempo_road();
  if (std::holds_alternative<AnalyzeOperation>(request_.operation)) return listening_road(false);
  if (std::holds_alternative<MatchOperation>(request_.operation)) return listening_road(true);
  return final_check(track_failure(TrackErrorCode::Unsupported, kCreatingMusic));
}

TrackOutcome AnalysisJob::tempo_road() {
  progress(TrackStage::Reading, 0, 0);
  // Tempo alone reads the mean of all channels.
  auto windows = read_track_model_windows(request_, ChannelPolicy::Average, cancel_);
  if (!windows) return std::unexpected(std::move(windows.error()));
  const uint64_t n = windows->windows.size();
  progress(TrackStage::Analyzing, 0, n);
  // The estimator reports its own progress through the same sink.
  auto estimate = estimate_tempo_with_progress(windows->windows, cancel_, [&](const TrackProgress& p) {
    if (sink_) sink_(p);
  });
  // The estimator's error is dropped; audio_read_error chooses the sentence from the flag.
  if (!estimate) return std::unexpected(audio_read_error(cancel_));
  if (auto ok = cancel_check(); !ok) return std::unexpected(std::move(ok.error()));
  TempoResult result{windows->duration, tempo_of(*estimate)};
  windows->windows = {};  // frees them
  return final_check(std::move(result));
}

// Whatever the listening road decides passes the final check once its resources are gone.
TrackOutcome AnalysisJob::listening_road(bool match) { return final_check(listen(match)); }

TrackOutcome AnalysisJob::listen(bool match) {
  auto root = music_files_root();
  if (!root) return track_failure(TrackErrorCode::Io, kMusicFilesFolder);
  auto context = installer_context(*root);
  if (!context) return track_failure(TrackErrorCode::Io, kMusicFilesFolder);
  // No installed pack means nothing was downloaded, so the user is asked to download first.
  std::optional<fs::path> pack = find_installed_audio_tool(catalogue_, context->root, AudioToolKind::MusicCoCa);
  if (!pack) return track_failure(TrackErrorCode::MissingModel, kListeningFilesFirst);
  progress(TrackStage::LoadingModel, 0, 0);

  // Declared in the order taken; released in reverse on a failure (model before files).
  AssetVerifier verifier = new_asset_verifier();
  const CancelFlag verify_cancel = cancel_;
  if (auto ok = verify_listening_files(catalogue_, *pack, verifier, verify_cancel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = cancel_check(); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<MusicCoCaModel> model;
  // The model is loaded from the paths the verifier holds where it has them, that is, from the
  // files it just checked.
  if (auto loaded = load_musiccoca(verified_musiccoca_files(verifier, *pack)); loaded) {
    model.emplace(std::move(*loaded));
  } else {
    // The loader's error is replaced by the open-files sentence.
    return track_failure(TrackErrorCode::Inference, kListeningFilesOpen);
  }
  if (auto ok = cancel_check(); !ok) return std::unexpected(std::move(ok.error()));

  progress(TrackStage::Reading, 0, 0);
  // Match reads channel 0 only; analyze averages the channels.
  auto windows = read_track_model_windows(request_, match ? ChannelPolicy::FirstChannel : ChannelPolicy::Average,
                                          cancel_);
  if (!windows) return std::unexpected(std::move(windows.error()));
  const uint64_t n = windows->windows.size();
  EmbeddingPool pool;
  // Per window: cancel check, progress i of n, one embedding, then pooling. A model failure
  // becomes the retry sentence; a wrong-sized or non-finite embedding becomes the analysis-failed
  // sentence.
  for (uint64_t i = 0; i < n; ++i) {
    if (auto ok = cancel_check(); !ok) return std::unexpected(std::move(ok.error()));
    progress(TrackStage::Analyzing, i, n);
    auto embedding = musiccoca_embedding(*model, windows->windows[i]);
    if (!embedding) return std::unexpected(analysis_retry_error(embedding.error()));
    if (auto added = pool.add(*embedding); !added) return std::unexpected(std::move(added.error()));
  }
  // With no windows this is the zero vector, which ranking receives unchanged.
  const std::vector<float> pooled = pool.mean();
  if (auto ok = cancel_check(); !ok) return std::unexpected(std::move(ok.error()));
  progress(TrackStage::Analyzing, n, n);
  progress(TrackStage::Ranking, 0, 0);

  // The banks are parsed anew on every run; any bank error becomes the outdated-files sentence.
  auto banks = load_listening_banks();
  if (!banks) return std::unexpected(std::move(banks.error()));
  TrackOutcome outcome;
  if (match) {
    // Match ranks styles only; analyze ranks tags and also estimates tempo from the same windows.
    auto result = track_match_result(*banks, pooled, windows->duration);
    if (!result) return std::unexpected(std::move(result.error()));
    outcome = std::move(*result);
  } else {
    auto result = track_analysis_result(*banks, pooled, *windows, cancel_);
    if (!result) return std::unexpected(std::move(result.error()));
    outcome = std::move(*result);
  }

  progress(TrackStage::Releasing, 0, 0);
  // The model goes before the verifier releases the files it was loaded from.
  model.reset();
  release_verified_assets(verifier);
  windows->windows = {};  // frees them
  if (auto ok = cancel_check(); !ok) return std::unexpected(std::move(ok.error()));
  return outcome;
}

}  // namespace

TrackOutcome run_track_analysis(const Catalogue& catalogue, const TrackRequest& request, const CancelFlag& cancel,
                                uint64_t request_id) {
  // Each progress update becomes a track event tagged with the request id.
  TrackProgressSink sink = [request_id](const TrackProgress& p) { emit_track_event(request_id, p); };
  return run_track_analysis_reporting(catalogue, request, cancel, sink);
}

TrackOutcome run_track_analysis_reporting(const Catalogue& catalogue, const TrackRequest& request,
                                          const CancelFlag& cancel, const TrackProgressSink& sink) {
  return AnalysisJob(catalogue, request, cancel, sink).run();
}

MusicCoCaFiles verified_musiccoca_files(const AssetVerifier& verifier, const fs::path& folder) {
  MusicCoCaFiles files = musiccoca_files(folder);
  // A file the verifier does not hold keeps the path musiccoca_files gave it.
  for (fs::path* file : {&files.library, &files.preprocessor, &files.encoder})
    if (auto held = verifier.held_file_path(*file)) *file = *held;
  return files;
}

// These mappers discard the cause and return a fixed code and sentence; only inference failures
// invite a retry.
TrackError analysis_retry_error(const Error&) { return TrackError{TrackErrorCode::Inference, kAnalyzeRetry}; }

TrackError listening_files_outdated_error(const Error&) {
  return TrackError{TrackErrorCode::InvalidEmbedding, kListeningFilesOutdated};
}

TrackError no_match_error(const Error&) { return TrackError{TrackErrorCode::InvalidEmbedding, kNoMatch}; }

TrackError analysis_failed_error(const Error&) { return TrackError{TrackErrorCode::InvalidEmbedding, kAnalyzeFailed}; }

std::expected<void, TrackError> verify_listening_files(const Catalogue& catalogue, const fs::path& folder,
                                                       AssetVerifier& verifier, const CancelFlag& cancel) {
  auto pack = audio_tool_pack_files(catalogue, AudioToolKind::MusicCoCa);
  if (!pack) return track_failure(TrackErrorCode::MissingModel, kListeningFilesUnavailable);
  // Files are checked in pack order, polling the flag before each; any file whose size or SHA-256
  // fails verification asks for a fresh download.
  for (const PackFile& file : pack->files) {
    if (auto cancelled = cancelled_track_error(cancel)) return std::unexpected(std::move(*cancelled));
    if (!verify_asset(verifier, folder / file.path, file.bytes, file.sha256, cancel)) {
      return track_failure(TrackErrorCode::MissingModel, kListeningFilesAgain);
    }
  }
  return {};
}

// Starts with 768 zero sums and a window count of 0.
EmbeddingPool::EmbeddingPool() : sum_(kEmbeddingValues, 0.0f) {}

std::expected<void, TrackError> EmbeddingPool::add(std::span<const float> embedding) {
  // The whole embedding is checked before anything is added, so a refused window leaves the sums
  // and the count unchanged.
  bool valid = embedding.size() == kEmbeddingValues;
  for (size_t i = 0; valid && i < embedding.size(); ++i) valid = std::isfinite(embedding[i]);
  if (!valid) return track_failure(TrackErrorCode::InvalidEmbedding, kAnalyzeFailed);
  // Sums are kept in single precision, added index by index.
  for (size_t i = 0; i < kEmbeddingValues; ++i) sum_[i] += embedding[i];
  ++windows_;
  return {};
}

// Each sum is divided by the window count in single precision: two windows holding 1.0 and 3.0 at
// some index give 4.0 ÷ 2 = 2.0. With no windows the zero sums are returned.
std::vector<float> EmbeddingPool::mean() const {
  std::vector<float> out = sum_;
  if (windows_ == 0) return out;
  const float count = static_cast<float>(windows_);
  for (float& value : out) value /= count;
  return out;
}

std::expected<RankingBanks, TrackError> load_listening_banks() {
  auto banks = load_ranking_banks();
  if (!banks) return std::unexpected(listening_files_outdated_error(banks.error()));
  return std::move(*banks);
}

std::expected<MatchResult, TrackError> track_match_result(const RankingBanks& banks, std::span<const float> pooled,
                                                          double duration) {
  auto matched = match_reference_styles(banks, pooled);
  // Any matching error, including an empty candidate set, becomes the no-match sentence.
  if (!matched) return std::unexpected(no_match_error(matched.error()));
  return MatchResult{duration, std::move(matched->matches), matched->confidence};
}

std::expected<AnalysisResult, TrackError> track_analysis_result(const RankingBanks& banks,
                                                                std::span<const float> pooled,
                                                                const ModelWindows& windows, const CancelFlag& cancel) {
  auto suggestions = rank_track_tags(banks, pooled);
  if (!suggestions) return std::unexpected(analysis_failed_error(suggestions.error()));
  // Tags are ranked before tempo, so a ranking failure is reported even when the tempo estimate
  // would also fail.
  auto estimate = estimate_tempo(windows.windows, cancel);
  if (!estimate) return std::unexpected(audio_read_error(cancel));
  return AnalysisResult{windows.duration, std::move(*suggestions), tempo_of(*estimate)};
}

}  // namespace tamberlin
