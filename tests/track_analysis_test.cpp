// The track analysis executor inside the test process: the order of its first checks, the
// refusal of the music-creating operations, a missing music files folder, cancellation at
// each stage (the flag set by the progress sink at a chosen event), the F32 pooling of
// window embeddings and the fixed answers for failed steps. The user's sentences of the
// whole road through the service are checked in tests/e2e/track_analysis_test.cpp.
#include "engine/track/track_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/track/ranking.h"
#include "tests/support/temp_dir.h"
#include "tests/support/track_fixture.h"

namespace tamberlin {
namespace {

using testing::ListeningFixture;

constexpr const char* kCancelled = "Cancelled.";

TrackProgress at(TrackStage stage, uint64_t done, uint64_t total) { return TrackProgress{stage, done, total}; }

// Sets LOCALAPPDATA for one test and puts back what was there.
class DataFolder {
 public:
  explicit DataFolder(const std::optional<std::filesystem::path>& folder) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    if (folder) ::setenv("LOCALAPPDATA", folder->c_str(), 1);
  }
  ~DataFolder() {
    for (size_t i = 0; i < std::size(kNames); ++i)
      saved_[i] ? ::setenv(kNames[i], saved_[i]->c_str(), 1) : ::unsetenv(kNames[i]);
  }

 private:
  static constexpr const char* kNames[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// Runs a job, recording its progress; the flag is set when `cancel_at` is reported.
struct JobRun {
  TrackOutcome outcome;
  std::vector<TrackProgress> events;
};

JobRun run_job(const Catalogue& catalogue, const TrackRequest& request, std::optional<TrackProgress> cancel_at = {},
            bool cancel_first = false) {
  CancelFlag cancel;
  if (cancel_first) cancel.request_cancel();
  JobRun run;
  TrackProgressSink sink = [&](const TrackProgress& p) {
    run.events.push_back(p);
    if (cancel_at && p == *cancel_at) cancel.request_cancel();
  };
  run.outcome = run_track_analysis_reporting(catalogue, request, cancel, sink);
  return run;
}

std::string describe(const TrackOutcome& outcome) {
  if (outcome) return "a result";
  return track_error_debug_text(outcome.error());
}

CheckedStoredGuide some_guide() {
  CheckedStoredGuide g;
  g.asset_id = std::string(64, 'a');
  g.windows_encoder_id = std::string(16, 'b');
  g.sample_count = 4096;
  g.latent_count = 1;
  g.source_offset = 0;
  g.strength = 0.5;
  return g;
}

TEST(TrackAnalysisStart, ChecksTheRequestThenTheFlagThenTheOperation) {
  struct Case {
    const char* name;
    TrackRequest request;
    bool cancel_first;
    TrackError expected;
  };
  auto request = [](TrackOperation op) { return new_track_request(3, "/nowhere/track.wav", std::move(op)); };
  TrackRequest wrong_schema = request(TempoOperation{});
  wrong_schema.schema = "tamberlin.track-service/2";
  TrackRequest no_source = request(MatchOperation{});
  no_source.source.clear();
  TrackRequest tempo_with_guide = request(TempoOperation{});
  tempo_with_guide.guide = some_guide();
  TrackRequest encode = request(EncodeGuideOperation{ModelKind::SmallMusic, 0, 10.0, 0.5, "/tmp/out"});
  TrackRequest render = request(GuidedRenderOperation{ModelKind::SmallMusic, 0, 10.0, 0.5, "calm", 1, "/tmp/out"});
  const TrackError choose_file{TrackErrorCode::InvalidRequest, "Choose an audio file."};
  const TrackError cancelled{TrackErrorCode::Cancelled, kCancelled};
  const TrackError creating{TrackErrorCode::Unsupported, "Creating music from a track is not available yet."};
  const Case cases[] = {
      {"wrong schema, flag set", wrong_schema, true, choose_file},
      {"empty source", no_source, false, choose_file},
      {"guide on tempo, flag set", tempo_with_guide, true,
       {TrackErrorCode::InvalidRequest, "Choose a track rendering action for this saved guide."}},
      {"valid tempo, flag set", request(TempoOperation{}), true, cancelled},
      {"valid analyze, flag set", request(AnalyzeOperation{}), true, cancelled},
      {"encode_guide", encode, false, creating},
      {"guided_render", render, false, creating},
      {"guided_render, flag set", render, true, cancelled},
  };
  for (const Case& c : cases) {
    JobRun run = run_job(builtin_catalogue(), c.request, std::nullopt, c.cancel_first);
    ASSERT_FALSE(run.outcome.has_value()) << c.name;
    EXPECT_EQ(run.outcome.error(), c.expected) << c.name;
    EXPECT_TRUE(run.events.empty()) << c.name;
  }
}

TEST(TrackAnalysisListening, WithoutAMusicFilesFolderNothingIsReported) {
  DataFolder none(std::nullopt);
  for (TrackOperation op : {TrackOperation(AnalyzeOperation{}), TrackOperation(MatchOperation{})}) {
    JobRun run = run_job(builtin_catalogue(), new_track_request(1, testing::track_fixture("stereo.wav"), op));
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error(), (TrackError{TrackErrorCode::Io, "Couldn\u2019t open the music files folder."}));
    EXPECT_TRUE(run.events.empty());
  }
}

TEST(TrackAnalysisListening, OneWindowIsPooledAsItIs) {
  ListeningFixture f = testing::make_listening_fixture(testing::test_temp_dir("fixture"));
  DataFolder data(f.data);
  JobRun run = run_job(f.catalogue, new_track_request(1, testing::track_fixture("stereo.wav"), MatchOperation{}));
  ASSERT_TRUE(run.outcome.has_value()) << describe(run.outcome);
  const std::vector<TrackProgress> expected = {
      at(TrackStage::LoadingModel, 0, 0), at(TrackStage::Reading, 0, 0),  at(TrackStage::Analyzing, 0, 1),
      at(TrackStage::Analyzing, 1, 1),    at(TrackStage::Ranking, 0, 0),   at(TrackStage::Releasing, 0, 0)};
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(std::get<MatchResult>(*run.outcome).duration, 8.0);
}

TEST(TrackAnalysisListening, LoadsTheFilesItVerifiedEvenWhenTheirNamesAreReplaced) {
  ListeningFixture f = testing::make_listening_fixture(testing::test_temp_dir("fixture"));
  AssetVerifier verifier = new_asset_verifier();
  ASSERT_TRUE(verify_listening_files(f.catalogue, f.pack, verifier, CancelFlag()).has_value());
  // Another model is put in place under the verified encoder's name.
  const std::filesystem::path encoder = f.pack / "music_encoder.tflite";
  const std::filesystem::path other = f.pack / "other.tflite";
  std::filesystem::copy_file(f.pack / "audio_preprocessor.tflite", other);
  std::filesystem::rename(other, encoder);
  EXPECT_FALSE(load_musiccoca(f.pack).has_value());  // the preprocessor twice breaks the contract
  auto model = load_musiccoca(verified_musiccoca_files(verifier, f.pack));
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  EXPECT_EQ(model->encoder.output_element_count, 768u);
}

// Each row sets the flag when one progress event is reported; the job must end cancelled
// having reported exactly the events up to the next point where it looks at the flag.
TEST(TrackAnalysisCancel, AtEveryStageTheJobEndsCancelled) {
  ListeningFixture f = testing::make_listening_fixture(testing::test_temp_dir("fixture"));
  DataFolder data(f.data);
  const TrackProgress loading = at(TrackStage::LoadingModel, 0, 0), reading = at(TrackStage::Reading, 0, 0),
                      first = at(TrackStage::Analyzing, 0, 1), done = at(TrackStage::Analyzing, 1, 1),
                      ranking = at(TrackStage::Ranking, 0, 0), releasing = at(TrackStage::Releasing, 0, 0);
  struct Case {
    const char* name;
    TrackOperation operation;
    TrackProgress cancel_at;
    std::vector<TrackProgress> events;
  };
  const Case cases[] = {
      // before the first pack file is verified
      {"analyze, loading", AnalyzeOperation{}, loading, {loading}},
      // the window reader sees the flag on entry
      {"analyze, reading", AnalyzeOperation{}, reading, {loading, reading}},
      // the window is embedded, then the check after pooling stops the job
      {"match, first window", MatchOperation{}, first, {loading, reading, first}},
      // the finished match is released, then discarded
      {"match, ranking", MatchOperation{}, ranking, {loading, reading, first, done, ranking, releasing}},
      // the tempo estimate after the tag ranking stops, so nothing is released with an event
      {"analyze, ranking", AnalyzeOperation{}, ranking, {loading, reading, first, done, ranking}},
      // the tempo estimate stops at its entry
      {"tempo, analyzing", TempoOperation{}, first, {reading, first}},
      // the estimate has finished its window
      {"tempo, last window", TempoOperation{}, done, {reading, first, done}},
  };
  for (const Case& c : cases) {
    JobRun run = run_job(f.catalogue, new_track_request(4, testing::track_fixture("stereo.wav"), c.operation),
                      c.cancel_at);
    ASSERT_FALSE(run.outcome.has_value()) << c.name;
    EXPECT_EQ(run.outcome.error(), (TrackError{TrackErrorCode::Cancelled, kCancelled})) << c.name;
    EXPECT_EQ(run.events, c.events) << c.name;
  }
}

TEST(EmbeddingPool, RefusesAnythingButSevenHundredSixtyEightFiniteValues) {
  const TrackError refused{TrackErrorCode::InvalidEmbedding, "Couldn\u2019t analyze this track."};
  std::vector<float> good(768, 0.5f);
  std::vector<float> nan = good, inf = good;
  nan[767] = std::numeric_limits<float>::quiet_NaN();
  inf[0] = -std::numeric_limits<float>::infinity();
  EmbeddingPool pool;
  for (const std::vector<float>& bad : {std::vector<float>(767, 0.5f), std::vector<float>(769, 0.5f), nan, inf,
                                        std::vector<float>{}}) {
    auto added = pool.add(bad);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), refused);
  }
  EXPECT_EQ(pool.windows(), 0u);
  ASSERT_TRUE(pool.add(good));
  EXPECT_EQ(pool.mean(), good);  // one window: itself, divided by 1
}

TEST(EmbeddingPool, SumsInWindowOrderAndDividesInSinglePrecision) {
  // In F32, 1e8 + 1 is 1e8 again, so the sum in window order loses the 1 that a wider sum
  // or another order would keep.
  std::vector<float> a(768, 0.0f), b(768, 0.0f), c(768, 0.0f);
  a[0] = 1e8f, b[0] = 1.0f, c[0] = -1e8f;
  a[1] = 1.0f, b[1] = 0.0f, c[1] = 0.0f;
  a[2] = 0.1f, b[2] = 0.2f, c[2] = 0.4f;
  EmbeddingPool pool;
  for (const auto* w : {&a, &b, &c}) ASSERT_TRUE(pool.add(*w));
  std::vector<float> mean = pool.mean();
  EXPECT_EQ(mean[0], 0.0f);
  EXPECT_EQ(mean[1], 1.0f / 3.0f);
  volatile float sum = 0.0f;
  sum = sum + 0.1f;
  sum = sum + 0.2f;
  sum = sum + 0.4f;
  EXPECT_EQ(mean[2], sum / 3.0f);
  EXPECT_EQ(mean[3], 0.0f);
}

TEST(TrackAnalysisErrors, EachFailedStepHasItsOwnAnswer) {
  const Error cause("LiteRT run CPU model failed (status 3)");
  EXPECT_EQ(analysis_retry_error(cause),
            (TrackError{TrackErrorCode::Inference, "Couldn\u2019t analyze this track. Try again."}));
  EXPECT_EQ(listening_files_outdated_error(cause),
            (TrackError{TrackErrorCode::InvalidEmbedding, "The track listening files need to be updated."}));
  EXPECT_EQ(no_match_error(cause), (TrackError{TrackErrorCode::InvalidEmbedding, "Couldn\u2019t find a match for this track."}));
  EXPECT_EQ(analysis_failed_error(cause), (TrackError{TrackErrorCode::InvalidEmbedding, "Couldn\u2019t analyze this track."}));

  // A pooled embedding the ranking refuses (all zeros: no norm) gives each operation's answer.
  auto banks = load_listening_banks();
  ASSERT_TRUE(banks.has_value());
  const std::vector<float> zeros(768, 0.0f);
  auto match = track_match_result(*banks, zeros, 1.0);
  ASSERT_FALSE(match.has_value());
  EXPECT_EQ(match.error(), no_match_error(cause));
  ModelWindows windows{1.0, {std::vector<float>(160000, 0.0f)}};
  auto analysis = track_analysis_result(*banks, zeros, windows, CancelFlag());
  ASSERT_FALSE(analysis.has_value());
  EXPECT_EQ(analysis.error(), analysis_failed_error(cause));

  // A tempo estimate that fails after the tags were ranked is a read failure, or the
  // cancellation when the flag is set by then.
  std::vector<float> pooled(768, 0.0f);
  pooled[5] = 1.0f;
  windows.windows[0][1000] = std::numeric_limits<float>::quiet_NaN();
  CancelFlag cancelled;
  cancelled.request_cancel();
  const std::pair<const CancelFlag*, TrackError> tempo_failures[] = {
      {nullptr, {TrackErrorCode::AudioDecode, "Couldn’t read this audio file."}},
      {&cancelled, {TrackErrorCode::Cancelled, kCancelled}}};
  for (const auto& [flag, expected] : tempo_failures) {
    auto result = track_analysis_result(*banks, pooled, windows, flag ? *flag : CancelFlag());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected);
  }
}

TEST(TrackAnalysisListening, VerifiesEveryPackFileOrSaysWhy) {
  ListeningFixture f = testing::make_listening_fixture(testing::test_temp_dir("fixture"));
  Catalogue no_list = f.catalogue;
  no_list.tool_files[size_t(AudioToolKind::MusicCoCa)].reset();
  CancelFlag cancelled;
  cancelled.request_cancel();
  const std::filesystem::path elsewhere = testing::test_temp_dir("elsewhere");
  struct Case {
    const char* name;
    const Catalogue* catalogue;
    std::filesystem::path folder;
    const CancelFlag* flag;
    std::optional<TrackError> expected;
    size_t held;
  };
  const Case cases[] = {
      {"the installed pack", &f.catalogue, f.pack, nullptr, std::nullopt, 3},
      {"no file list", &no_list, f.pack, nullptr,
       TrackError{TrackErrorCode::MissingModel, "The track listening files are unavailable."}, 0},
      {"a folder without the files", &f.catalogue, elsewhere, nullptr,
       TrackError{TrackErrorCode::MissingModel, "Download the track listening files again."}, 0},
      {"flag set", &f.catalogue, f.pack, &cancelled, TrackError{TrackErrorCode::Cancelled, kCancelled}, 0},
  };
  for (const Case& c : cases) {
    AssetVerifier verifier = new_asset_verifier();
    auto verified = verify_listening_files(*c.catalogue, c.folder, verifier, c.flag ? *c.flag : CancelFlag());
    if (c.expected) {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(verified.has_value()) << c.name;
    }
    EXPECT_EQ(verifier.held_files(), c.held) << c.name;
  }
}

}  // namespace
}  // namespace tamberlin
