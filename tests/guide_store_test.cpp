/*
 * Tests how a latent guide is written to a file and then checked against its receipt, and how the
 * guided pipeline's identity is built. They also cover the F16 finiteness check on a quantized
 * guide, and cutting a saved guide into a job's guide for a render. The fixture keeps the builtin
 * catalogue, the small-music encoder identity that catalogue pins, and a fresh temporary folder,
 * and its `store` helper fails the test on any refusal. SavedGuideTest stores one 54-latent guide
 * in SetUp and builds track requests that point at it. Each load writes into a ResultFolder, and
 * the tests check which files that folder created.
 */
#include "engine/guided/guide_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "core/track_event.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/digest.h"
#include "support/files.h"
#include "support/guide_fixture.h"
#include "support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;


// "(accepted)" is a text no refusal has, so an accepted result never matches an expected error.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? "(accepted)" : r.error().to_string();
}

class GuideStoreTest : public ::testing::Test {
 protected:
  // The identity of the small-music encoder pack as the catalogue pins it.
  static std::string encoder_identity(const Catalogue& catalogue) {
    // The identity is derived from the catalogue's file list for that tool, so changing the pin
    // changes it, as PipelineIdentityNamesThePipelineAndTheEncoder shows.
    return audio_tool_identity(*audio_tool_files(catalogue, AudioToolKind::EncoderSmallMusic));
  }

  // variant defaults to 0; the latents come from the shared fixture, so a guide of the same count
  // is the same guide across tests.
  LatentGuide guide(uint64_t latent_count, uint64_t samples, uint8_t variant = 0) const {
    return LatentGuide{encoder_, testing::fixture_latents(latent_count), samples, latent_count, variant};
  }

  // On refusal the EXPECT records the failure and an empty receipt is returned, letting the test
  // carry on to its other checks.
  GuideArtifact store(const std::string& name, const LatentGuide& g, double offset = 12.5, float strength = 0.7f) {
    Result<GuideArtifact> stored = store_guide(g, dir_ / name, "song.wav", offset, strength, CancelFlag());
    EXPECT_TRUE(stored) << error_of(stored);
    return stored ? *stored : GuideArtifact{};
  }

  const Catalogue& catalogue_ = builtin_catalogue();
  // Members initialize in declaration order, so encoder_ must stay below catalogue_, which it
  // reads.
  const std::string encoder_ = encoder_identity(catalogue_);
  fs::path dir_ = testing::test_temp_dir();
};

// ---------------------------------------------------------------------------------------
// Storing

TEST_F(GuideStoreTest, StoredGuideIsDescribedAndReadBackUnchanged) {
  // 220500 samples need 54 latents: 220500 / 4096 = 53.83, rounded up.
  const LatentGuide g = guide(54, 220500);
  // -0.0 and 0.01f sit on the lower edges the store allows; the signbit check shows the negative
  // zero is kept as written.
  const GuideArtifact artifact = store("g.safetensors", g, -0.0, 0.01f);
  EXPECT_EQ(artifact.format, "sa3.latents/1");
  EXPECT_EQ(artifact.asset_id, sha256_hex(testing::read_file_bytes(dir_ / "g.safetensors")));
  EXPECT_EQ(artifact.file, dir_ / "g.safetensors");
  EXPECT_EQ(artifact.model, ModelKind::SmallMusic);
  EXPECT_EQ(artifact.encoder_id, encoder_);
  EXPECT_EQ(artifact.sample_count, 220500u);
  EXPECT_EQ(artifact.latent_count, 54u);
  EXPECT_EQ(artifact.source_name, "song.wav");
  EXPECT_TRUE(std::signbit(artifact.source_offset));
  EXPECT_EQ(artifact.strength, 0.01f);
  // Reading the file back and comparing with g shows every latent, count and identity survive the
  // file.
  const Result<LatentGuide> checked = validate_stored_guide(catalogue_, artifact, CancelFlag());
  ASSERT_TRUE(checked) << error_of(checked);
  EXPECT_EQ(*checked, g);
}

// The strength must be finite and between 0.01 and 1, and the offset finite and not negative, so
// even -1e-9 is refused.
TEST_F(GuideStoreTest, StoreRefusesStrengthAndOffsetOutOfRangeBeforeWriting) {
  struct Case {
    double offset;
    float strength;
    std::string expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0, 0.0099f, "Guide strength must be finite and in0.01...1"},
      {0, 1.0001f, "Guide strength must be finite and in0.01...1"},
      {0, nan, "Guide strength must be finite and in0.01...1"},
      {0, inf, "Guide strength must be finite and in0.01...1"},
      {-1e-9, 0.5f, "Guide source offset"},
      {std::numeric_limits<double>::quiet_NaN(), 0.5f, "Guide source offset"},
      {std::numeric_limits<double>::infinity(), 0.5f, "Guide source offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " " + std::to_string(c.offset) + " " + std::to_string(c.strength));
    const Result<GuideArtifact> stored = store_guide(guide(2, 5000), dir_ / "g.safetensors", "s", c.offset, c.strength,
                                                     CancelFlag());
    EXPECT_EQ(error_of(stored), c.expected);
  }
  // An empty folder after every refusal shows the checks run before any file is created.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---------------------------------------------------------------------------------------
// Checking a stored guide

TEST_F(GuideStoreTest, ValidationRefusesEveryMismatchWithItsText) {
  // The good receipt is 2 latents for 5000 samples; every case below starts from a copy of it.
  const GuideArtifact good = store("good.safetensors", guide(2, 5000));
  // A file whose bytes hash as claimed but whose tensors tell another story.
  const GuideArtifact other_encoder = store("other.safetensors", LatentGuide{"fedcba9876543210",
                                                                          testing::fixture_latents(2), 5000, 2, 0});
  // Variant 1 is what the "file made for the medium model" case uses.
  const GuideArtifact medium_file = store("medium.safetensors", guide(2, 5000, 1));
  // A file that hashes as claimed but is no guide the reader accepts.
  testing::GuideFileFixture trailing = testing::good_guide_file(2, 5000, 0, encoder_);
  // One extra byte after the data: the hash matches, so only the guide reader can refuse it.
  trailing.data.push_back("!");
  testing::write_file_bytes(dir_ / "trailing.safetensors", trailing.bytes());
  // Things that stand where a guide file should.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.safetensors").c_str(), 0644), 0);
  // The link points at the good guide, yet it is still refused, so links are not followed.
  fs::create_symlink(good.file, dir_ / "link.safetensors");
  fs::create_directory(dir_ / "folder.safetensors");
  std::string changed = testing::read_file_bytes(good.file);
  // Flips one bit three bytes from the end, so the hash no longer matches the receipt.
  changed[changed.size() - 3] ^= 0x01;
  testing::write_file_bytes(dir_ / "changed.safetensors", changed);

  CancelFlag cancelled;
  cancelled.request_cancel();
  struct Case {
    const char* what;
    std::function<void(GuideArtifact&)> change;
    std::string expected;
    // Rows leave cancel uncancelled; only the last row passes the flag cancelled beforehand.
    CancelFlag cancel = {};
  };
  // Rows that read no file come first, and the first row points at a path that does not exist yet
  // gets the format text, so the model and format check comes before any file is opened; the asset
  // id must be exactly 64 lowercase hexadecimal characters, since capital letters and 63
  // characters are both refused.
  const Case cases[] = {
      {"medium model, even without a file",
       [](GuideArtifact& a) {
         a.model = ModelKind::Medium;
         a.file = "/nonexistent/guide";
       },
       "Unsupported guide model/format"},
      {"another format", [](GuideArtifact& a) { a.format = "sa3.latents/2"; }, "Unsupported guide model/format"},
      {"another encoder", [](GuideArtifact& a) { a.encoder_id = "fedcba9876543210"; }, "Guide encoder provenance mismatch"},
      {"capital hexadecimal", [](GuideArtifact& a) { for (char& c : a.asset_id) c = char(std::toupper(c)); },
       "Guide content identity"},
      {"63 characters", [](GuideArtifact& a) { a.asset_id.pop_back(); }, "Guide content identity"},
      {"negative offset", [](GuideArtifact& a) { a.source_offset = -1; }, "Guide source/strength"},
      {"NaN offset", [](GuideArtifact& a) { a.source_offset = std::nan(""); }, "Guide source/strength"},
      {"strength 0", [](GuideArtifact& a) { a.strength = 0; }, "Guide source/strength"},
      {"strength above 1", [](GuideArtifact& a) { a.strength = 1.5f; }, "Guide source/strength"},
      {"renamed file", [&](GuideArtifact& a) { a.file = dir_ / "renamed.safetensors"; },
       "No such file or directory"},
      {"one byte changed", [&](GuideArtifact& a) { a.file = dir_ / "changed.safetensors"; }, "Guide content has changed"},
      {"another sample count", [](GuideArtifact& a) { a.sample_count = 5001; },
       "Guide receipt does not match stored tensors"},
      {"another latent count", [](GuideArtifact& a) { a.latent_count = 3; },
       "Guide receipt does not match stored tensors"},
      {"file made by another encoder",
       [&](GuideArtifact& a) {
         // File and asset id are swapped together so the hash check passes and only the comparison
         // with the stored tensors refuses.
         a.file = other_encoder.file;
         a.asset_id = other_encoder.asset_id;
       },
       "Guide receipt does not match stored tensors"},
      {"file made for the medium model",
       [&](GuideArtifact& a) {
         a.file = medium_file.file;
         a.asset_id = medium_file.asset_id;
       },
       "Guide receipt does not match stored tensors"},
      {"file the reader refuses",
       [&](GuideArtifact& a) {
         a.file = dir_ / "trailing.safetensors";
         a.asset_id = sha256_hex(trailing.bytes());
       },
       "Trailing guide data"},
      {"a FIFO in place of the file", [&](GuideArtifact& a) { a.file = dir_ / "fifo.safetensors"; },
       "Guide file is not a regular file"},
      {"a device in place of the file", [](GuideArtifact& a) { a.file = "/dev/zero"; },
       "Guide file is not a regular file"},
      {"a link in place of the file", [&](GuideArtifact& a) { a.file = dir_ / "link.safetensors"; },
       "Guide file is not a regular file"},
      {"a folder in place of the file", [&](GuideArtifact& a) { a.file = dir_ / "folder.safetensors"; },
       "Guide file is not a regular file"},
      {"cancelled", [](GuideArtifact&) {}, "Cancelled.", cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a copy of the good receipt.
    GuideArtifact artifact = good;
    c.change(artifact);
    const Result<LatentGuide> checked = validate_stored_guide(catalogue_, artifact, c.cancel);
    EXPECT_EQ(error_of(checked), c.expected);
    if (!checked) {
      // Only the cancellation reaches the user as a track error of its own.
      const bool cancelled_row = c.expected == "Cancelled.";
      // Only cancellation maps to a TrackError; every other refusal yields none.
      EXPECT_EQ(track_error_in(checked.error()),
                cancelled_row ? std::optional(TrackError{TrackErrorCode::Cancelled, "Cancelled."}) : std::nullopt);
    }
  }
  // Nothing was changed on the way.
  EXPECT_TRUE(validate_stored_guide(catalogue_, good, CancelFlag()));
  // The file's hash still equals the receipt's, so validation left it unchanged.
  EXPECT_EQ(sha256_hex(testing::read_file_bytes(good.file)), good.asset_id);
}

TEST_F(GuideStoreTest, FilesAboveThreeHundredMebibytesAreRefused) {
  struct Case {
    uint64_t size;
    std::string expected;
  };
  // Sparse files: the one at the limit is read and hashed, the one above it never read.
  for (const Case& c : {Case{kGuideStorageLimit + 1, "Guide exceeds bounded storage limit"},
                        Case{kGuideStorageLimit, "Guide content has changed"}}) {
    SCOPED_TRACE(c.size);
    const fs::path path = dir_ / ("big-" + std::to_string(c.size));
    {
      // ftruncate makes a sparse file of the exact size without writing data; O_EXCL gives each
      // size its own new path.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
      ::close(fd);
    }
    // A real small guide is stored only to get a well-formed receipt, and its file is then pointed
    // at the big one.
    GuideArtifact artifact = store("small-" + std::to_string(c.size), guide(2, 5000));
    artifact.file = path;
    // At the limit the file is read and hashed, and its hash is not the receipt's; one byte more
    // is refused by size alone.
    EXPECT_EQ(error_of(validate_stored_guide(catalogue_, artifact, CancelFlag())), c.expected);
  }
}

TEST_F(GuideStoreTest, PipelineIdentityNamesThePipelineAndTheEncoder) {
  const Result<std::string> identity = guided_pipeline_identity(catalogue_);
  ASSERT_TRUE(identity) << error_of(identity);
  // The pipeline identity, encoder identity and fixed stage labels are joined with '|' and hashed;
  // 14 characters of "winguided_cpu_" plus 16 hex characters give 30.
  const std::string text = pipeline_identity(catalogue_, ModelKind::SmallMusic) + "|" + encoder_ +
                           "|f16-guide-1|logsnr8-f32-1|chacha8-boxmuller-1|cpu2-level1-zero-decoder-noise-pcm16-1|"
                           "decoder-balanced64-overlap16-2|encoder-chunk128-context16-1";
  EXPECT_EQ(*identity, "winguided_cpu_" + sha256_hex(text).substr(0, 16));
  EXPECT_EQ(identity->size(), 30u);
  // A second call gives the same identity, so nothing random or time-dependent enters it.
  EXPECT_EQ(guided_pipeline_identity(catalogue_), identity);
  // Another encoder pin gives another pipeline.
  Catalogue other = catalogue_;
  (*other.tool_files[size_t(AudioToolKind::EncoderSmallMusic)])[0].bytes += 1;
  const Result<std::string> changed = guided_pipeline_identity(other);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *identity);
  EXPECT_EQ(pinned_encoder_identity(other), encoder_identity(other));
}

TEST_F(GuideStoreTest, QuantizedGuideRefusesShapeCountAndHalvesThatAreNotFinite) {
  struct Case {
    const char* what;
    size_t values;
    uint64_t samples;
    float special;
    std::string expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One latent is 256 values and covers up to 4096 samples, so 255 values fail the shape check and
  // 5000 samples fail the count check. Half precision's largest finite value is 65504 and the next
  // step is 65536, so 65520, the midpoint, rounds to infinity while 65519 rounds down to 65504.
  const Case cases[] = {
      {"255 values", 255, 1, 0.0f, "Guide latent shape"},
      {"one latent for 5000 frames", 256, 5000, 0.0f, "Guide sample/latent count mismatch"},
      {"70000 rounds to infinity", 256, 4096, 70000.0f, "Non-finite guide latents after F16 quantization"},
      {"65520 rounds to infinity", 256, 4096, -65520.0f, "Non-finite guide latents after F16 quantization"},
      {"NaN", 256, 4096, nan, "Non-finite guide latents after F16 quantization"},
      {"largest finite half", 256, 4096, 65504.0f, "(accepted)"},
      {"just below the rounding edge", 256, 4096, 65519.0f, "(accepted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values(c.values, 0.25f);
    // The special value goes at index 128 of 256, between ordinary 0.25 values.
    if (!values.empty()) values[values.size() / 2] = c.special;
    const Result<LatentGuide> g = check_quantized_guide("id", c.samples, values);
    EXPECT_EQ(error_of(g), c.expected);
    if (g) {
      EXPECT_EQ(g->latent_count, 1u);
      EXPECT_EQ(g->sample_count, c.samples);
      EXPECT_EQ(g->variant, 0);
      EXPECT_EQ(g->encoder_identity, "id");
      EXPECT_EQ(g->latents[values.size() / 2], 0x7BFF);  // 65504 either way
      EXPECT_EQ(g->latents[0], 0x3400);                  // 0.25
    }
  }
}

// ---------------------------------------------------------------------------------------
// Loading a saved guide for a render

class SavedGuideTest : public GuideStoreTest {
 protected:
  // The saved guide lives under "saved", away from the "job" folder that each load writes into.
  void SetUp() override {
    fs::create_directories(dir_ / "saved");
    saved_ = store("saved/song.safetensors", guide(54, 220500));
  }

  // A request for a saved guide: an op that still holds TempoOperation, which is what callers that
  // pass no op get, is replaced by a guided render with strength 0.5 into dir_/job.
  TrackRequest request(double offset, double seconds, TrackOperation op = {}) const {
    CheckedStoredGuide g{saved_.asset_id, "storage-1", ModelKind::SmallMusic, 220500, 54, encoder_, "song.wav",
                         12.5, 0.7};
    if (std::holds_alternative<TempoOperation>(op))
      op = GuidedRenderOperation{ModelKind::SmallMusic, offset, seconds, 0.5, "a prompt", 7, dir_ / "job"};
    TrackRequest r = new_track_request(1, saved_.file, op);
    r.guide = g;
    return r;
  }

  GuideArtifact saved_;
};

TEST_F(SavedGuideTest, CutsTheSelectedLatentsIntoTheJobsGuide) {
  struct Case {
    double offset, seconds;
    uint64_t first, take, count;
  };
  // The first latent is floor(offset × 44100 / 4096). take is min(seconds × 44100, 220500 − first
  // × 4096), and count is take / 4096 rounded up. For 2.0 s over 1.0 s: first is 21, take is
  // 44100, and count is 44100 / 4096 = 10.77, which rounds up to 11.
  const Case cases[] = {
      {0.0, 5.0, 0, 220500, 54},    // the whole guide
      {0.1, 5.0, 1, 216404, 53},    // 0.1 x 44100 / 4096 = 1.08: from latent 1, 220500 - 4096 frames left
      {2.0, 1.0, 21, 44100, 11},    // 21.53: latent 21; 44100 frames wanted, 11 latents
      {4.9, 10.0, 52, 7508, 2},     // 52.76: latent 52; only 220500 - 212992 frames remain
      {5.0, 10.0, 53, 3412, 1},     // 53.83: the last, partly filled latent
  };
  const std::vector<uint16_t> saved_latents = testing::fixture_latents(54);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " s for " + std::to_string(c.seconds) + " s");
    // The job folder is removed so each case's prepare_result_folder starts empty.
    fs::remove_all(dir_ / "job");
    Result<ResultFolder> folder = prepare_result_folder(dir_ / "job");
    ASSERT_TRUE(folder);
    const Result<GuideArtifact> loaded = load_stored_guide(catalogue_, request(c.offset, c.seconds), *folder,
                                                           CancelFlag());
    ASSERT_TRUE(loaded) << error_of(loaded);
    const fs::path path = dir_ / "job" / "guide.safetensors";
    EXPECT_EQ(loaded->file, path);
    EXPECT_EQ(folder->created_files(), std::vector<fs::path>{path});
    EXPECT_EQ(loaded->sample_count, c.take);
    EXPECT_EQ(loaded->latent_count, c.count);
    EXPECT_EQ(loaded->encoder_id, encoder_);
    EXPECT_EQ(loaded->source_name, "song.wav");
    // The offset moves forward by the whole latents skipped, e.g. 21 × 4096 / 44100 = 1.95 s for
    // first 21.
    EXPECT_DOUBLE_EQ(loaded->source_offset, 12.5 + double(c.first) * 4096.0 / 44100.0);
    // The strength comes from the request (0.5), not from the saved receipt (0.7).
    EXPECT_EQ(loaded->strength, 0.5f);
    EXPECT_EQ(loaded->asset_id, sha256_hex(testing::read_file_bytes(path)));
    // The new file holds exactly the selected halves of every channel.
    const Result<LatentGuide> stored = validate_stored_guide(catalogue_, *loaded, CancelFlag());
    ASSERT_TRUE(stored) << error_of(stored);
    // Latents are stored channel-major: channel ch's k-th latent sits at ch × count + k, and at ch
    // × 54 + first + k in the saved guide.
    for (uint64_t ch = 0; ch < 256; ++ch) {
      for (uint64_t k = 0; k < c.count; ++k)
        ASSERT_EQ(stored->latents[ch * c.count + k], saved_latents[ch * 54 + c.first + k]) << ch << " " << k;
    }
    if (c.first == 0 && c.count == 54) {
      // Cutting out the whole guide gives a file byte-identical to the saved one.
      EXPECT_EQ(loaded->asset_id, saved_.asset_id);  // byte-identical
    }
    folder->commit();
  }
}

TEST_F(SavedGuideTest, RefusesWhatCannotBeServed) {
  std::string changed = testing::read_file_bytes(saved_.file);
  // `changed` is altered in place by a row; `original` keeps the bytes so the next row can restore
  // them.
  const std::string original = changed;
  const TrackError changed_guide{TrackErrorCode::InvalidRequest,
                                 "The saved track guide changed. Choose its track again."};
  struct Case {
    const char* what;
    std::function<TrackRequest()> make;
    std::function<void()> before;
    std::string expected;
    std::optional<TrackError> user_error;
  };
  // Rows run in order and share the file: "a changed byte" writes altered bytes, and the next
  // row's `before` restores them, so its refusal comes only from the encoder id.
  const Case cases[] = {
      {"no saved guide", [&] { auto r = request(0, 5); r.guide.reset(); return r; }, [] {},
       "Missing saved guide metadata", std::nullopt},
      {"a changed byte",
       [&] { return request(0, 5); },
       [&] {
         changed[100] ^= 0x20;
         testing::write_file_bytes(saved_.file, changed);
       },
       changed_guide.message, changed_guide},
      {"another encoder in the request",
       [&] {
         auto r = request(0, 5);
         r.guide->windows_encoder_id = "fedcba9876543210";
         return r;
       },
       [&] { testing::write_file_bytes(saved_.file, original); }, changed_guide.message, changed_guide},
      {"an encoding request",
       [&] {
         // An encode operation is refused: only a guided render can load a saved guide.
         return request(0, 5, EncodeGuideOperation{ModelKind::SmallMusic, 0, 5.0, 0.5, dir_ / "job"});
       },
       [] {}, "Not a render request", std::nullopt},
      {"an offset past the guide", [&] { return request(5.2, 5); }, [] {}, "Selected guide part is empty",
       std::nullopt},
      {"a part that rounds to no frame", [&] { return request(0, 0.00001); }, [] {}, "Selected guide part is empty",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    fs::remove_all(dir_ / "job");
    Result<ResultFolder> folder = prepare_result_folder(dir_ / "job");
    ASSERT_TRUE(folder);
    const Result<GuideArtifact> loaded = load_stored_guide(catalogue_, c.make(), *folder, CancelFlag());
    EXPECT_EQ(error_of(loaded), c.expected);
    if (!loaded) {
      // A changed file and a mismatched encoder id reach the user as the same InvalidRequest
      // sentence; the other refusals reach the user as none.
      EXPECT_EQ(track_error_in(loaded.error()), c.user_error);
    }
    // A refused load leaves neither a recorded file nor any file in the job folder.
    EXPECT_TRUE(folder->created_files().empty());
    EXPECT_TRUE(fs::is_empty(dir_ / "job"));
  }
  // The saved guide itself is never changed by a load.
  EXPECT_EQ(testing::read_file_bytes(saved_.file), original);
}

// Unlike validate_stored_guide, a cancelled load is reported as the changed-guide sentence, not as
// a cancellation of its own.
TEST_F(SavedGuideTest, CancelledLoadBecomesTheChangedGuideSentence) {
  Result<ResultFolder> folder = prepare_result_folder(dir_ / "job");
  ASSERT_TRUE(folder);
  CancelFlag cancel;
  cancel.request_cancel();
  const Result<GuideArtifact> loaded = load_stored_guide(catalogue_, request(0, 5), *folder, cancel);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(track_error_in(loaded.error()),
            (TrackError{TrackErrorCode::InvalidRequest, "The saved track guide changed. Choose its track again."}));
  // The cancelled load wrote nothing into the job folder.
  EXPECT_TRUE(fs::is_empty(dir_ / "job"));
}

}  // namespace
}  // namespace tamberlin
