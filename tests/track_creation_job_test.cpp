// The track-creation job and its entry inside the process: a cancellation noticed at any
// progress point of a whole job leaves nothing behind; the entry's admission, file lookup
// and failure answers.
#include "engine/guided/track_creation_job.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "engine/guided/guided_product.h"
#include "engine/inference/runtime.h"
#include "platform/available_memory.h"
#include "tests/support/guided_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::GuidedFixture;
using testing::test_temp_dir;

TrackRequest render_request(const GuidedFixture& f, const fs::path& directory) {
  GuidedRenderOperation op;
  op.offset = 0.5;
  op.seconds = 3.0;
  op.strength = 0.4;
  op.prompt = testing::guided_prompt();
  op.seed = 11;
  op.directory = directory;
  return new_track_request(5, f.track, op);
}

// Fills a whole TrackCreationJob by hand. Offset, seconds and strength are copied from the
// request's own operation so the two never disagree, and memory is set to plenty so the job's
// memory figure never stands in the way.
TrackCreationJob render_job(const GuidedFixture& f, const fs::path& directory, CancelFlag cancel,
                            TrackProgressWriter progress) {
  TrackCreationJob job;
  job.directory = directory;
  job.request_id = 5;
  job.cancel = std::move(cancel);
  job.bundle = f.render.bundle;
  job.files = TrackCreationFiles{f.render.models, f.encoder};
  job.request = render_request(f, directory);
  // std::get throws if the operation is another kind; render_request always makes a
  // GuidedRenderOperation, so this cannot throw here.
  const auto& op = std::get<GuidedRenderOperation>(job.request.operation);
  job.offset = op.offset;
  job.seconds = op.seconds;
  job.strength = op.strength;
  job.render = true;
  job.available_memory = testing::kPlentyOfMemory;
  job.start = std::chrono::steady_clock::now();
  job.progress = std::move(progress);
  return job;
}

// A full uncancelled run first records every progress event. Then one fresh run per recorded event
// sets the flag from inside that event, so each progress point is tried once.
TEST(TrackCreationJob, CancellationAtEveryProgressPointLeavesNothingBehind) {
  GuidedFixture f = testing::make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  std::vector<TrackProgress> seen;
  // Read before the first job runs: only when nothing has committed an environment earlier in this
  // process can the test expect the job's name to stick.
  const bool first_binding = !committed_ort_environment_name().has_value();
  auto whole = run_track_creation_job(
      f.render.catalogue, render_job(f, out / "whole", CancelFlag(), [&](const TrackProgress& p) { seen.push_back(p); }));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  // The first environment committed in a process keeps its name: here the job's.
  if (first_binding) {
    EXPECT_EQ(committed_ort_environment_name(), std::string(kGuidedEnvironmentName));
  }
  // A finished job leaves exactly these three files, so the empty folders expected below mean the
  // cancelled runs removed what they wrote.
  ASSERT_EQ(testing::folder_names(out / "whole"),
            (std::vector<std::string>{"guide.safetensors", "receipt.json", "result.wav"}));
  // More than 20 points gives the loop below many stages to cancel at, and the last event is
  // always Releasing.
  ASSERT_GT(seen.size(), 20u);
  EXPECT_EQ(seen.back(), track_progress(TrackStage::Releasing, 0, 0));

  // The flag set by the k-th progress line: the job ends cancelled, whatever it had written.
  for (size_t k = 0; k < seen.size(); ++k) {
    // The job receives a copy of this flag, so the cancellation expected below reaches the job
    // only through state the copies share.
    CancelFlag cancel;
    size_t count = 0;
    const fs::path folder = out / ("cancelled-" + std::to_string(k));
    auto result = run_track_creation_job(f.render.catalogue, render_job(f, folder, cancel, [&](const TrackProgress&) {
                                           // Post-increment compares the old count. With k = 0 the
                                           // flag is set by the very first event, with k = 2 by
                                           // the third, and later events only count.
                                           if (count++ == k) cancel.request_cancel();
                                         }));
    ASSERT_FALSE(result.has_value()) << "progress point " << k;
    // The error reaching the top may carry context added on the way up; track_error_in digs out
    // the TrackError inside it.
    const std::optional<TrackError> error = track_error_in(result.error());
    EXPECT_EQ(error, (TrackError{TrackErrorCode::Cancelled, "Cancelled."}))
        << "progress point " << k << ": " << result.error().to_string();
    EXPECT_EQ(testing::folder_names(folder), std::vector<std::string>{}) << "progress point " << k;
  }
}

// ONNX Runtime opens each model by name: a name that leads elsewhere once the files were
// verified (here a copy of the same bytes renamed over it) fails the job at that session.
TEST(TrackCreationJob, ModelRenamedOverAfterVerificationFailsTheJob) {
  GuidedFixture f = testing::make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // guide_reading fires at the Reading stage, before the encoder's session is built.
  auto guide_reading = [](const TrackProgress& p) { return p.stage == TrackStage::Reading; };
  // The guide_encoded predicate fires on an Encoding event whose completed count has reached a
  // nonzero total. A 0/0 Encoding event is excluded, so the swap lands after encoding finished and
  // before the music models' sessions are built.
  auto guide_encoded = [](const TrackProgress& p) {
    return p.stage == TrackStage::Encoding && p.total > 0 && p.completed == p.total;
  };
  struct Row {
    fs::path file;
    std::function<bool(const TrackProgress&)> swap_at;  // before the file's session is built
  } rows[] = {
      {f.encoder, guide_reading},
      {f.render.models / "t5.onnx", guide_encoded},
      {f.render.models / "dit.onnx", guide_encoded},
      {f.render.models / "dit.onnx.data", guide_encoded},
      {f.render.models / "decoder.onnx", guide_encoded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.filename().string());
    // Each row writes into its own folder named after the swapped file, so leftovers from one row
    // cannot hide another's.
    const fs::path folder = out / row.file.filename();
    bool swapped = false;
    auto swap = [&](const TrackProgress& p) {
      // The `swapped` guard keeps the swap to one time even when later events match the predicate
      // again.
      if (swapped || !row.swap_at(p)) return;
      // The file is copied beside itself and renamed over the original. The bytes stay identical
      // but the path now leads to a different file, and the job must still refuse it.
      fs::path copy = row.file;
      copy += ".swap";
      fs::copy_file(row.file, copy);
      fs::rename(copy, row.file);
      swapped = true;
    };
    auto result = run_track_creation_job(f.render.catalogue, render_job(f, folder, CancelFlag(), swap));
    // Without this check a predicate that never matched would let the row pass without testing
    // anything.
    ASSERT_TRUE(swapped);
    // Success is turned into the text "ok" so a failing row shows either outcome as a string.
    EXPECT_EQ(result ? "ok" : result.error().to_string(), "Asset changed during verification");
    EXPECT_EQ(testing::folder_names(folder), std::vector<std::string>{});
  }
}

// A set flag, a tempo operation and a guide made for other music are each refused before the
// output folder exists; the check at the end covers all three.
TEST(TrackCreationEntry, CancelledOrRefusedRequestsCreateNoFolder) {
  GuidedFixture f = testing::make_guided_fixture(test_temp_dir("fixture"));
  const fs::path folder = test_temp_dir("out") / "job";
  // The probe is replaced so the memory check admits these requests; it is put back to an empty
  // function at the end so later tests see the real probe.
  platform::set_available_memory_probe([] { return Result<uint64_t>(testing::kPlentyOfMemory); });
  CancelFlag cancel;
  cancel.request_cancel();
  TrackControlSettings settings{std::nullopt, std::nullopt, f.render.models, f.encoder, {}, false, false};
  auto cancelled = create_music_from_track(f.render.catalogue, render_request(f, folder), f.render.bundle, cancel, 5,
                                           settings);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), (TrackError{TrackErrorCode::Cancelled, "Cancelled."}));

  auto tempo = create_music_from_track(f.render.catalogue, new_track_request(5, f.track, TempoOperation{}),
                                       f.render.bundle, CancelFlag(), 5, settings);
  ASSERT_FALSE(tempo.has_value());
  EXPECT_EQ(tempo.error(), (TrackError{TrackErrorCode::InvalidRequest, "Choose a track creation action."}));

  TrackRequest medium_guide = render_request(f, folder);
  // The guide names ModelKind::Medium while the bundle is the fixture's render bundle; the
  // mismatch is refused as different music files.
  medium_guide.guide = CheckedStoredGuide{std::string(64, 'a'), "s", ModelKind::Medium, 4096, 1,
                                          f.encoder_id, "track.wav", 0, 0.5};
  auto other_music = create_music_from_track(f.render.catalogue, medium_guide, f.render.bundle, CancelFlag(), 5,
                                             settings);
  ASSERT_FALSE(other_music.has_value());
  EXPECT_EQ(other_music.error(),
            (TrackError{TrackErrorCode::InvalidRequest, "The saved guide uses different music files."}));
  EXPECT_FALSE(fs::exists(folder));
  platform::set_available_memory_probe({});
}

TEST(TrackCreationEntry, MemoryGateAndFailureAnswers) {
  struct Row {
    Result<uint64_t> figure;
    bool admitted;
  };
  // The rows straddle the gate. One below is refused and exactly the gate is admitted, so the
  // comparison includes the gate itself. UINT64_MAX is admitted, and a failing probe is refused.
  const Row rows[] = {{kJobMemoryGate - 1, false},
                      {kJobMemoryGate, true},
                      {UINT64_MAX, true},
                      {fail("No such file or directory (os error 2)"), false}};
  for (const Row& row : rows) {
    platform::set_available_memory_probe([&row] { return row.figure; });
    auto memory = check_job_memory();
    EXPECT_EQ(memory.has_value(), row.admitted);
    if (memory) {
      // Only reached for admitted rows, whose figures are all successful results, so the
      // dereference holds. The check returns the figure it read.
      EXPECT_EQ(*memory, *row.figure);
    }
  }
  // Reset so no later test inherits the last row's failing probe.
  platform::set_available_memory_probe({});
  EXPECT_EQ(memory_shortage_error(Error("anything")),
            (TrackError{TrackErrorCode::ResourceLimit, "Not enough available memory. Close other apps and try again."}));

  const TrackError changed{TrackErrorCode::InvalidRequest, "The saved track guide changed. Choose its track again."};
  // A TrackError stays recognisable under added context and comes back unchanged. A plain error
  // such as a hash mismatch becomes the general Inference answer.
  EXPECT_EQ(track_creation_failure_error(track_error_as_error(changed).context("Loading the saved guide")), changed);
  EXPECT_EQ(track_creation_failure_error(Error("Asset SHA-256 mismatch: dit.onnx.data")),
            (TrackError{TrackErrorCode::Inference, "Couldn\u2019t create music from this track. Your source was kept."}));
}

TEST(TrackCreationEntry, InstalledFilesOrTheSettingsPaths) {
  GuidedFixture f = testing::make_guided_fixture(test_temp_dir("fixture"));
  TrackControlSettings settings{std::nullopt, std::nullopt, "/music", "/encoder.onnx", {}, false, false};
  // The cases here show the second flag deciding the encoder. With it false, the music path comes
  // straight from the settings and no encoder is given.
  auto given = locate_track_creation_files(f.render.catalogue, true, false, settings);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->music, fs::path("/music"));
  EXPECT_EQ(given->encoder, std::nullopt);

  // LOCALAPPDATA points at the fixture's app data, so the installed files are looked up beneath
  // it.
  ASSERT_EQ(::setenv("LOCALAPPDATA", f.app_data.c_str(), 1), 0);
  auto installed = locate_track_creation_files(f.render.catalogue, true, true, std::nullopt);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->music->parent_path().filename(), "windows-small-music");
  EXPECT_EQ(installed->encoder->filename(), "encoder.onnx");

  // In an empty data folder the music files are reported missing when they are asked for. When the
  // first flag is false, the encoder's own message appears instead.
  const fs::path empty = test_temp_dir("empty");
  ASSERT_EQ(::setenv("LOCALAPPDATA", empty.c_str(), 1), 0);
  auto music = locate_track_creation_files(f.render.catalogue, true, true, std::nullopt);
  ASSERT_FALSE(music.has_value());
  EXPECT_EQ(music.error(), (TrackError{TrackErrorCode::MissingModel, "Download the Light music files first."}));
  auto encoder = locate_track_creation_files(f.render.catalogue, false, true, std::nullopt);
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error(), (TrackError{TrackErrorCode::MissingModel, "Download the track creation files first."}));
  ASSERT_EQ(::unsetenv("LOCALAPPDATA"), 0);
}

}  // namespace
}  // namespace tamberlin
