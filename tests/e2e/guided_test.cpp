// Track creation through the real service of the test-only engine, with the stand-in models
// and a generated track: guides and renders checked against the numpy references of
// make_guided_models.py, saved guides, repeatability, admission and the refusals and
// failures that must leave the result folder as it was, and the track control with
// recorded noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/window_json.h"
#include "engine/catalogue/digest.h"
#include "engine/guided/guide.h"
#include "engine/guided/guide_encoder.h"
#include "engine/preparation/half_float.h"
#include "engine/render/math.h"
#include "engine/render/tensor_file.h"
#include "tests/e2e/process.h"
#include "tests/support/files.h"
#include "tests/support/guided_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Start of the selected part of the track in seconds; it is sent as each request's offset and read
// back from the receipt as the guide's source_offset.
constexpr double kOffset = 1.5;
// Length of the selected part in seconds: at 44100 Hz, 7.0 s is 308700 frames, which the render
// tests turn into 76 latents.
constexpr double kSeconds = 7.0;

// The lines one service run printed for each request id: progress records, then the final event.
struct ServiceRun {
  // Exit status and captured standard output and error of the one engine process that served every
  // request.
  ProcessResult process;
  // Progress records per request id, in the order the service printed them.
  std::map<uint64_t, std::vector<TrackProgress>> progress;
  // The last non-progress line per request id; a later one for the same id replaces an earlier
  // one.
  std::map<uint64_t, Value> final_event;
};

// Tries the first ten stages (0 to 9) for one whose printed name matches; an unknown name fails
// the test but returns Queued so the rest of the output is still parsed.
TrackStage stage_named(const std::string& name) {
  for (int i = 0; i <= 9; ++i)
    if (track_stage_name(TrackStage(i)) == name) return TrackStage(i);
  ADD_FAILURE() << "unknown stage " << name;
  return TrackStage::Queued;
}

// Feeds the service "start", one command line per request, then a shutdown command so the process
// exits after the last request, and sorts every printed JSON line by its request_id into progress
// records and final events.
ServiceRun serve(const GuidedFixture& f, const std::vector<Value>& requests, std::vector<std::string> env = {}) {
  std::string input = "start\n";
  for (const Value& r : requests) input += track_command_line(r);
  input += "{\"command\":\"shutdown\"}\n";
  // An entry of `env` replaces the fixture's entry of the same name.
  std::vector<std::string> all_env;
  for (const std::string& entry : f.env) {
    // The name keeps its '=' so that an override such as "LOCALAPPDATA=..." matches only that
    // variable and not a longer name with the same start. An entry without '=' gives npos + 1 = 0,
    // an empty name that any override matches, so such an entry survives only when `env` is empty.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); }))
      all_env.push_back(entry);
  }
  // Overrides go after the fixture entries they did not replace.
  all_env.insert(all_env.end(), env.begin(), env.end());
  ServiceRun run;
  run.process = run_process(TAMBERLIN_TEST_ENGINE_EXE, {"--bundle", f.render.bundle.string(), "--serve"}, input,
                            ProcessOptions{false, all_env});
  std::istringstream lines(run.process.out);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    // Lines without a request_id belong to no job and are skipped; a line that did not parse has
    // already failed the test above.
    if (!v || !v->find("request_id")) continue;
    const uint64_t id = std::stoull(v->find("request_id")->text());
    const std::string event = v->find("event")->text();
    // Every event other than "progress" is taken as the job's final event.
    if (event == "progress") {
      const Value& p = *v->find("progress");
      run.progress[id].push_back(TrackProgress{stage_named(p.find("stage")->text()),
                                               std::stoull(p.find("completed")->text()),
                                               std::stoull(p.find("total")->text())});
    } else {
      run.final_event[id] = *v;
    }
  }
  return run;
}

// Checks that request `id` ended in a "completed" event whose result has the given kind, and
// returns that result's artifact member; when no final event or no result exists it returns an
// empty value, so later comparisons fail instead of crashing.
Value completed_artifact(const ServiceRun& run, uint64_t id, const char* kind) {
  auto it = run.final_event.find(id);
  if (it == run.final_event.end()) {
    // Both output streams are attached so that a missing event can be diagnosed from what the
    // engine printed.
    ADD_FAILURE() << "no final event for " << id << "\n" << run.process.out << run.process.err;
    return Value();
  }
  const Value& event = it->second;
  EXPECT_EQ(event.find("event")->text(), "completed") << json::to_compact(event) << "\n" << run.process.err;
  const Value* result = event.find("result");
  if (!result) return Value();
  EXPECT_EQ(result->find("kind")->text(), kind);
  return *result->find("artifact");
}

// Returns the compact error member of the job's final event, or "no failure: " plus the whole
// output, so that a job that did not fail shows up in the mismatch text.
std::string failure_of(const ServiceRun& run, uint64_t id) {
  auto it = run.final_event.find(id);
  if (it == run.final_event.end() || !it->second.find("error")) return "no failure: " + run.process.out;
  return json::to_compact(*it->second.find("error"));
}

// Builds the expected error text with "code" before "message"; tests compare it as a string with
// failure_of's compact output, so member order and quoting must match the service's.
std::string failure_json(const char* code, const std::string& message) {
  return "{\"code\":\"" + std::string(code) + "\",\"message\":" + json::quote(message) + "}";
}

// Parses the job folder's receipt.json; a receipt that does not parse fails the test and yields an
// empty value.
Value receipt_of(const fs::path& folder) {
  auto v = json::parse(read_file_bytes(folder / "receipt.json"));
  EXPECT_TRUE(v.has_value()) << folder;
  return v ? *v : Value();
}

// Expected progress for encoding L latents: one Encoding record at each chunk's start a out of Lp,
// then Saving, then a closing Encoding record at Lp of Lp, after Reading and LoadingModel.
std::vector<TrackProgress> encoding_progress(uint64_t L) {
  // Rounds an odd count up to even: L = 37 gives Lp = 38, and L = 38 stays 38.
  const uint64_t Lp = L + L % 2;
  std::vector<TrackProgress> p = {track_progress(TrackStage::Reading, 0, 0),
                                  track_progress(TrackStage::LoadingModel, 0, 0)};
  for (const EncoderChunk& c : encoder_chunk_plan(L)) p.push_back(track_progress(TrackStage::Encoding, c.a, Lp));
  p.push_back(track_progress(TrackStage::Saving, 0, 0));
  p.push_back(track_progress(TrackStage::Encoding, Lp, Lp));
  return p;
}

// Expected progress for rendering L latents: nine Sampling records from 0 to 8 of 8, Decoding 0 of
// 1, then one Decoding record per window from 0 to n of n, then Saving and Decoding 1 of 1.
std::vector<TrackProgress> render_progress(uint64_t L) {
  std::vector<TrackProgress> p = {track_progress(TrackStage::LoadingModel, 0, 0)};
  for (uint64_t i = 0; i <= 8; ++i) p.push_back(track_progress(TrackStage::Sampling, i, 8));
  p.push_back(track_progress(TrackStage::Decoding, 0, 1));
  const uint64_t n = plan_decoder_windows(L).size();
  // The loop runs n + 1 times because it includes the record at 0 of n.
  for (uint64_t w = 0; w <= n; ++w) p.push_back(track_progress(TrackStage::Decoding, w, n));
  p.push_back(track_progress(TrackStage::Saving, 0, 0));
  p.push_back(track_progress(TrackStage::Decoding, 1, 1));
  return p;
}

// Every job's progress starts with an extra LoadingModel record and ends with Releasing, around
// the records of its encoding and render stages.
std::vector<TrackProgress> job_progress(std::vector<TrackProgress> inner) {
  inner.insert(inner.begin(), track_progress(TrackStage::LoadingModel, 0, 0));
  inner.push_back(track_progress(TrackStage::Releasing, 0, 0));
  return inner;
}

// Parses a saved guide file; if the file does not parse, the error is reported and a default guide
// is returned, so the field checks that follow fail rather than crash.
LatentGuide read_guide(const fs::path& path) {
  const std::string bytes = read_file_bytes(path);
  auto guide = read_latent_guide(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(guide.has_value()) << path << ": " << (guide ? "" : guide.error().to_string());
  return guide ? *guide : LatentGuide{};
}

// Samples within one step of the reference, and only rarely off by that step (the models'
// own summation orders differ from numpy's by an ulp now and then).
void expect_samples_match(const std::vector<int16_t>& actual, const std::vector<int16_t>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  size_t off_by_one = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    // Any sample two or more steps off stops the comparison at once, with its index.
    ASSERT_LE(std::abs(int(actual[i]) - int(expected[i])), 1) << "sample " << i;
    off_by_one += actual[i] != expected[i];
  }
  // The off-by-one count must stay below a hundredth of the sample count; for 617400 samples
  // (308700 stereo frames) that limit is 6174.
  EXPECT_LT(off_by_one, actual.size() / 100);
}

TEST(GuidedService, EncodedGuideMatchesTheChunkedReference) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out") / "nested" / "job";  // the folder and its parents are made
  // No length: the part runs to the end of the track, an odd number of latents in two chunks,
  // the last window reading past the recording into silence.
  ServiceRun run = serve(f, {encode_guide_request(7, f.track, kOffset, std::nullopt, out)});
  ASSERT_EQ(run.process.status, 0) << run.process.err;
  Value artifact = completed_artifact(run, 7, "guide");
  const fs::path guide_path = out / "guide.safetensors";
  // Compared in compact form, so the members must come in this order; both "path" and "guide" name
  // the guide file.
  EXPECT_EQ(json::to_compact(artifact),
            json::to_compact([&] {
              Value a = Value::object();
              a.push_member("path", Value::string(guide_path.string()));
              a.push_member("receipt", Value::string((out / "receipt.json").string()));
              a.push_member("guide", Value::string(guide_path.string()));
              a.push_member("pipeline_id", Value::string(f.encoder_id));
              return a;
            }()));
  // The folder holds exactly these two files and nothing left over from the work.
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"guide.safetensors", "receipt.json"}));

  // The numpy reference for the same track, offset and open length, written to its own temporary
  // folder.
  const ReferenceGuide reference = reference_guide(f, kOffset, std::nullopt, test_temp_dir("reference"));
  // Confirms the fixture track yields an odd latent count, so this test covers that case rather
  // than passing without it.
  ASSERT_EQ(reference.latent_count % 2, 1u) << "the case of an odd latent count";
  ASSERT_EQ(encoder_chunk_plan(reference.latent_count).size(), 2u);
  const LatentGuide guide = read_guide(guide_path);
  EXPECT_EQ(guide.encoder_identity, f.encoder_id);
  EXPECT_EQ(guide.sample_count, reference.frames);
  ASSERT_EQ(guide.latent_count, reference.latent_count);
  ASSERT_EQ(guide.latents.size(), reference.latents.size());
  for (size_t i = 0; i < guide.latents.size(); ++i) {
    const float expected = reference.latents[i];
    // The tolerance scales with the value, with a floor at 1e-3: an expected 2.0 allows about
    // 0.00196, and any value below 1e-3 allows about 1.1e-5.
    const float tolerance = std::max(std::fabs(expected), 1e-3f) * 0x1p-10f + 1e-5f;  // one half step
    ASSERT_NEAR(f16_to_f32(guide.latents[i]), expected, tolerance) << "latent value " << i;
  }
  // The guide job's progress is the encoding sequence for the reference's latent count, with the
  // job's opening and closing records around it.
  EXPECT_EQ(run.progress[7], job_progress(encoding_progress(reference.latent_count)));

  const Value receipt = receipt_of(out);
  // The file must be exactly the pretty-printed form of its own parse, with no extra whitespace or
  // different member layout.
  EXPECT_EQ(json::to_pretty(receipt), read_file_bytes(out / "receipt.json"));
  std::vector<std::string> keys;
  for (const auto& m : receipt.members()) keys.push_back(m.key);
  // The receipt's members must appear in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "request_id", "guide", "engine_build", "pipeline_id",
                                            "provider", "cpu_threads", "quality", "available_commit_before",
                                            "required_job_memory_limit", "wall_seconds", "source_kind", "render"}));
  EXPECT_EQ(receipt.find("schema")->text(), "tamberlin.product-track/1");
  EXPECT_EQ(receipt.find("request_id")->text(), "7");
  EXPECT_EQ(receipt.find("pipeline_id")->text(), f.encoder_id);
  EXPECT_EQ(receipt.find("source_kind")->text(), "track");
  // The memory figure seen before the job is recorded as a decimal string and must equal the
  // fixture's value.
  EXPECT_EQ(receipt.find("available_commit_before")->text(), std::to_string(kPlentyOfMemory));
  const Value& g = *receipt.find("guide");
  // The guide's asset_id is the SHA-256 hex digest of the saved guide file's bytes.
  EXPECT_EQ(g.find("asset_id")->text(), sha256_hex(read_file_bytes(guide_path)));
  EXPECT_EQ(g.find("file")->text(), guide_path.string());
  EXPECT_EQ(g.find("source_name")->text(), "track.wav");
  // Parsed back and compared exactly, so the offset must be written without loss: 1.5 reads back
  // as 1.5.
  EXPECT_EQ(std::stod(g.find("source_offset")->text()), kOffset);
  EXPECT_EQ(g.find("latent_count")->text(), std::to_string(reference.latent_count));
  const Value& render = *receipt.find("render");
  EXPECT_EQ(render.find("sample_count")->text(), std::to_string(reference.frames));
  // The total seconds is the frame count over 44100, compared as an exact double.
  EXPECT_EQ(std::stod(render.find("seconds_total")->text()), double(reference.frames) / 44100.0);
}

TEST(GuidedService, RendersAtTwoStrengthsMatchTheNumpyReference) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // Two strengths with one seed, so only the strength separates the two results.
  const double strengths[] = {0.3, 0.8};
  const uint64_t seed = 424242;
  // Both requests run in one service process, with ids 1 and 2 and folders a and b.
  ServiceRun run = serve(f, {guided_render_request(1, f.track, kOffset, kSeconds, strengths[0], seed, out / "a"),
                             guided_render_request(2, f.track, kOffset, kSeconds, strengths[1], seed, out / "b")});
  ASSERT_EQ(run.process.status, 0) << run.process.err;
  // A successful render prints nothing on standard error.
  EXPECT_EQ(run.process.err, "");
  std::vector<std::string> wavs;
  for (uint64_t k = 0; k < 2; ++k) {
    // k = 0 is folder "a" with request id 1; k = 1 is folder "b" with request id 2.
    const fs::path folder = out / (k ? "b" : "a");
    Value artifact = completed_artifact(run, k + 1, "render");
    EXPECT_EQ(artifact.find("path")->text(), (folder / "result.wav").string());
    EXPECT_EQ(artifact.find("guide")->text(), (folder / "guide.safetensors").string());
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"guide.safetensors", "receipt.json", "result.wav"}));
    const std::string wav = read_file_bytes(folder / "result.wav");
    // The numpy reference renders from the guide file this service run saved, with the same seed,
    // strength and length.
    const std::vector<int16_t> reference =
        reference_render(f, folder / "guide.safetensors", seed, strengths[k], kSeconds, test_temp_dir("reference"));
    // The file is a 44-byte header followed by two bytes per 16-bit sample.
    ASSERT_EQ(wav.size(), 44 + reference.size() * 2);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    expect_samples_match(wav_samples(wav), reference);
    wavs.push_back(wav);

    const LatentGuide guide = read_guide(folder / "guide.safetensors");
    // The reference interleaves two channels, so frames are half its sample count.
    const uint64_t frames = reference.size() / 2;
    // Latents for the render: frames over 4096 rounded up, then rounded up again to even; 308700
    // frames give 75.4, so 76, which is already even.
    const uint64_t L = (frames + 4095) / 4096 + ((frames + 4095) / 4096) % 2;
    // A render from a track first encodes its guide, so its progress is the encoding sequence
    // followed by the render sequence, wrapped once by the job records.
    EXPECT_EQ(run.progress[k + 1], job_progress([&] {
                auto p = encoding_progress(guide.latent_count);
                auto r = render_progress(L);
                p.insert(p.end(), r.begin(), r.end());
                return p;
              }()));
    const Value receipt = receipt_of(folder);
    EXPECT_EQ(receipt.find("pipeline_id")->text(), artifact.find("pipeline_id")->text());
    // The first 14 characters of the pipeline id are fixed.
    EXPECT_EQ(receipt.find("pipeline_id")->text().substr(0, 14), "winguided_cpu_");
    const Value& r = *receipt.find("render");
    // The model identity joins a fixed prefix, the pipeline id and the frame count: for 308700
    // frames it ends in "_308700f_v1".
    EXPECT_EQ(r.find("model_identity")->text(), "sa3_sm_music_" + receipt.find("pipeline_id")->text() + "_" +
                                                    std::to_string(frames) + "f_v1");
    EXPECT_EQ(r.find("sample_count")->text(), std::to_string(frames));
    EXPECT_EQ(std::stod(r.find("strength")->text()), strengths[k]);
    // The receipt lists the decoder windows planned for L latents.
    EXPECT_EQ(*r.find("decoder_windows"), windows_to_json(plan_decoder_windows(L)));
    EXPECT_GT(plan_decoder_windows(L).size(), 1u) << "the render decodes in several windows";
    // Only the first 49 characters are compared: the enabled, hit and status members in that
    // order; any later members are not checked.
    EXPECT_EQ(json::to_compact(*r.find("text_cache")).substr(0, 49),
              R"({"enabled":false,"hit":false,"status":"disabled",)");
    // A service render is not a control run.
    EXPECT_FALSE(r.find("control_reference")->as_bool());
    // The largest absolute sample; sample_peak is that over 32768, so a peak of 16384 must be
    // recorded as 0.5.
    int peak = 0;
    for (int16_t s : wav_samples(wav)) peak = std::max(peak, std::abs(int(s)));
    EXPECT_EQ(std::stod(r.find("sample_peak")->text()), peak / 32768.0);
  }
  // The two strengths must give different files.
  EXPECT_NE(wavs[0], wavs[1]);
}

TEST(GuidedService, SavedGuideAndRepeatedSeedGiveTheSameBytes) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // Saves a 7-second guide of the track into "saved", to be used below as a stored guide.
  ServiceRun saved = serve(f, {encode_guide_request(1, f.track, kOffset, kSeconds, out / "saved")});
  ASSERT_EQ(saved.process.status, 0) << saved.process.err;
  completed_artifact(saved, 1, "guide");
  const fs::path guide_file = out / "saved" / "guide.safetensors";
  // The receipt's guide record, which the stored-guide request carries.
  const Value saved_guide = *receipt_of(out / "saved").find("guide");

  // Starts from a render request on the guide file at offset 0, then replaces its "guide" member
  // with the record built from the saved receipt.
  Value from_saved = guided_render_request(3, guide_file, 0.0, kSeconds, 0.6, 99, out / "stored");
  from_saved.set("guide", stored_guide_from_receipt(saved_guide));
  // Three renders with seed 99 and strength 0.6: from the track, from the stored guide and from
  // the track again, all in one service run.
  ServiceRun run = serve(f, {guided_render_request(2, f.track, kOffset, kSeconds, 0.6, 99, out / "track"), from_saved,
                             guided_render_request(4, f.track, kOffset, kSeconds, 0.6, 99, out / "again")});
  ASSERT_EQ(run.process.status, 0) << run.process.err;
  for (uint64_t id : {2, 3, 4}) completed_artifact(run, id, "render");
  const std::string wav = read_file_bytes(out / "track" / "result.wav");
  ASSERT_GT(wav.size(), 44u);
  // A render from the stored guide gives the same bytes as one that encoded the track itself.
  EXPECT_EQ(read_file_bytes(out / "stored" / "result.wav"), wav);
  // Repeating the same request gives the same bytes.
  EXPECT_EQ(read_file_bytes(out / "again" / "result.wav"), wav);
  const Value stored_receipt = receipt_of(out / "stored");
  EXPECT_EQ(stored_receipt.find("source_kind")->text(), "stored guide");
  // The whole saved guide was selected: the job's guide file is the same file.
  EXPECT_EQ(stored_receipt.find("guide")->find("asset_id")->text(), saved_guide.find("asset_id")->text());
  // Encoding the same part of the track again produces a guide file with the same digest as the
  // saved one.
  EXPECT_EQ(receipt_of(out / "track").find("guide")->find("asset_id")->text(), saved_guide.find("asset_id")->text());

  // One changed byte in the saved guide: refused, and the result folder stays empty.
  std::string bytes = read_file_bytes(guide_file);
  // Flips one bit near the end of the guide; the size stays the same, so only the content no
  // longer matches the saved record.
  bytes[bytes.size() - 3] ^= 0x01;
  ASSERT_TRUE(write_file_bytes(guide_file, bytes));
  // The same stored-guide request, reused with a new id and a new result folder.
  from_saved.set("request_id", Value::unsigned_integer(5));
  from_saved.set("directory", Value::string((out / "changed").string()));
  ServiceRun changed = serve(f, {from_saved});
  EXPECT_EQ(failure_of(changed, 5),
            failure_json("invalid_request", "The saved track guide changed. Choose its track again."));
  // Unlike the refusals in the admission test, this one leaves the result folder in place, and
  // empty.
  EXPECT_TRUE(fs::is_directory(out / "changed"));
  EXPECT_EQ(folder_names(out / "changed"), std::vector<std::string>{});
  // The detail of the failure is printed on standard error.
  EXPECT_NE(changed.process.err.find("Track creation failed: The saved track guide changed."), std::string::npos)
      << changed.process.err;
}

TEST(GuidedService, AdmissionAndInstalledFilesDecideBeforeAnythingIsCreated) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // Three data roots: one with no packs, one with only the music pack and one with only the
  // encoder pack.
  const fs::path none = out / "no-packs", music_only = out / "music-only", encoder_only = out / "encoder-only";
  fs::create_directories(none);
  install_guided_packs(f, music_only, true, false);
  install_guided_packs(f, encoder_only, false, true);
  // The admission gate is 10 GiB (10 × 1073741824 bytes); "below" is one byte less.
  const std::string gate = "10737418240", below = "10737418239";
  struct Row {
    const char* name;
    Value request;
    std::vector<std::string> env;
    std::string failure;  // empty: the job completes
  };
  const std::string memory = "Not enough available memory. Close other apps and try again.";
  // A guided render request that asks for the medium model.
  Value medium = guided_render_request(1, f.track, 0, 2, 0.5, 1, out / "medium");
  medium.set("model", Value::string("medium"));
  // Each row runs its own service with its environment overrides, which replace the fixture's
  // entries of the same name.
  const std::vector<Row> rows = {
      {"below the gate", encode_guide_request(1, f.track, 0, 2.0, out / "below"),
       {"TAMBERLIN_TEST_AVAILABLE_MEMORY=" + below}, failure_json("resource_limit", memory)},
      {"at the gate", encode_guide_request(1, f.track, 0, 2.0, out / "gate"),
       {"TAMBERLIN_TEST_AVAILABLE_MEMORY=" + gate}, ""},
      {"medium model", medium, {}, failure_json("unsupported", "Choose Light to create music from a track.")},
      {"no music pack", guided_render_request(1, f.track, 0, 2, 0.5, 1, out / "no-music"),
       {"LOCALAPPDATA=" + none.string()}, failure_json("missing_model", "Download the Light music files first.")},
      {"no encoder pack", encode_guide_request(1, f.track, 0, 2.0, out / "no-encoder"),
       {"LOCALAPPDATA=" + music_only.string()},
       failure_json("missing_model", "Download the track creation files first.")},
      {"render needs the encoder too", guided_render_request(1, f.track, 0, 2, 0.5, 1, out / "render-no-encoder"),
       {"LOCALAPPDATA=" + music_only.string()},
       failure_json("missing_model", "Download the track creation files first.")},
      {"encoding needs no music pack", encode_guide_request(1, f.track, 0, 2.0, out / "encoded"),
       {"LOCALAPPDATA=" + encoder_only.string()}, ""},
  };
  for (const Row& row : rows) {
    ServiceRun run = serve(f, {row.request}, row.env);
    // The result folder the row's request named.
    const fs::path folder = row.request.find("directory")->text();
    if (row.failure.empty()) {
      // Each row that completes is an encode request, so its artifact kind is "guide".
      completed_artifact(run, 1, "guide");
      EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"guide.safetensors", "receipt.json"})) << row.name;
    } else {
      EXPECT_EQ(failure_of(run, 1), row.failure) << row.name;
      // A refused job does not create its result folder at all.
      EXPECT_FALSE(fs::exists(folder)) << row.name;
      // These refusals print nothing on standard error.
      EXPECT_EQ(run.process.err, "") << row.name;
    }
  }
}

TEST(GuidedService, FailedJobsLeaveTheResultFolderAsTheyFoundIt) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // The message contains a right single quotation mark, written as a universal character name.
  const std::string kept = "Couldn\u2019t create music from this track. Your source was kept.";

  // A changed byte in the installed DiT data fails a render before any guide work, and does
  // not concern guide encoding.
  const fs::path damaged = out / "damaged-appdata";
  install_guided_packs(f, damaged, true, true);
  // The DiT data file inside the installed small-music pack, in the folder named by its pipeline
  // identity.
  const fs::path data = damaged / "Tamberlin/MusicFiles/windows-small-music" /
                        pipeline_identity(f.render.catalogue, ModelKind::SmallMusic) / "dit.onnx.data";
  std::string bytes = read_file_bytes(data);
  // Flips one bit at byte 100, so the file keeps its size but no longer matches its recorded
  // digest.
  bytes[100] ^= 0x40;
  ASSERT_TRUE(write_file_bytes(data, bytes));
  // A render and an encode in one service run: the render fails, and the encode still completes
  // afterwards.
  ServiceRun run = serve(f, {guided_render_request(1, f.track, 0, 2, 0.5, 1, out / "render"),
                             encode_guide_request(2, f.track, 0, 2.0, out / "encode")},
                         {"LOCALAPPDATA=" + damaged.string()});
  // The job's error carries only the generic "inference" message; the digest failure itself
  // appears only on standard error.
  EXPECT_EQ(failure_of(run, 1), failure_json("inference", kept));
  EXPECT_NE(run.process.err.find("Track creation failed: Asset SHA-256 mismatch"), std::string::npos)
      << run.process.err;
  // The render's folder exists but holds nothing.
  EXPECT_EQ(folder_names(out / "render"), std::vector<std::string>{});
  completed_artifact(run, 2, "guide");

  // A folder that already holds a file, and a file that is no audio.
  const fs::path busy = out / "busy";
  fs::create_directories(busy);
  ASSERT_TRUE(write_file_bytes(busy / "notes.txt", "mine"));
  const fs::path noise = out / "noise.wav";
  // 5000 bytes of 'x' under a ".wav" name.
  ASSERT_TRUE(write_file_bytes(noise, std::string(5000, 'x')));
  ServiceRun more = serve(f, {encode_guide_request(3, f.track, 0, 2.0, busy),
                              guided_render_request(4, noise, 0, 2, 0.5, 1, out / "unreadable"),
                              guided_render_request(5, f.track, 30.0, 2, 0.5, 1, out / "past-the-end")});
  // A folder that already holds a file fails the job with the generic message.
  EXPECT_EQ(failure_of(more, 3), failure_json("inference", kept));
  EXPECT_NE(more.process.err.find("Track creation failed: Result folder already contains files"), std::string::npos);
  // The file already in the folder is left untouched.
  EXPECT_EQ(read_file_bytes(busy / "notes.txt"), "mine");
  EXPECT_EQ(folder_names(busy), std::vector<std::string>{"notes.txt"});
  // An unreadable file has its own error code and message rather than the generic one.
  EXPECT_EQ(failure_of(more, 4), failure_json("audio_decode", "Couldn\u2019t read this audio file."));
  EXPECT_EQ(folder_names(out / "unreadable"), std::vector<std::string>{});
  EXPECT_EQ(failure_of(more, 5), failure_json("inference", kept));
  EXPECT_NE(more.process.err.find("Track creation failed: Selected part is outside the recording"),
            std::string::npos);
  EXPECT_EQ(folder_names(out / "past-the-end"), std::vector<std::string>{});
}

TEST(GuidedService, OtherRatesAndDecodersFeedTheEncoderAndOtherLayoutsAreRefused) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  const fs::path resampled = out / "track48k.wav", mp3 = out / "track.MP3", surround = out / "surround.wav";
  // Makes three inputs with ffmpeg: a 48 kHz float WAV, a 48 kHz MP3 at 192 kbit/s under an
  // uppercase extension, and a three-channel WAV.
  for (const auto& [target, options] :
       {std::pair{resampled, std::vector<std::string>{"-ar", "48000", "-c:a", "pcm_f32le"}},
        std::pair{mp3, std::vector<std::string>{"-ar", "48000", "-b:a", "192k"}},
        std::pair{surround, std::vector<std::string>{"-af", "pan=3c|c0=c0|c1=c1|c2=c0"}}}) {
    std::vector<std::string> args = {"-v", "error", "-y", "-i", f.track.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(target.string());
    ProcessResult made = run_process("/usr/bin/ffmpeg", args, "");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  ServiceRun run = serve(f, {encode_guide_request(1, resampled, 0.5, 3.0, out / "resampled"),
                             encode_guide_request(2, mp3, 0.5, 3.0, out / "mp3"),
                             encode_guide_request(3, surround, 0.5, 3.0, out / "surround")});
  // The 48 kHz WAV and the MP3 both encode.
  for (uint64_t id : {1, 2}) completed_artifact(run, id, "guide");
  // The reference is computed from the original track for the same offset and length.
  const ReferenceGuide reference = reference_guide(f, 0.5, 3.0, test_temp_dir("reference"));
  for (const char* folder : {"resampled", "mp3"}) {
    const LatentGuide guide = read_guide(out / folder / "guide.safetensors");
    // Only the counts are compared: a decoded and resampled input yields the same sample and
    // latent counts as the original.
    EXPECT_EQ(guide.sample_count, reference.frames) << folder;
    EXPECT_EQ(guide.latent_count, reference.latent_count) << folder;
  }
  EXPECT_EQ(failure_of(run, 3),
            failure_json("inference", "Couldn\u2019t create music from this track. Your source was kept."));
  EXPECT_NE(run.process.err.find("Track creation failed: Choose a mono or stereo recording"), std::string::npos)
      << run.process.err;
  // The last progress record is Reading, so the channel layout is refused while the track is read,
  // before any model loads.
  EXPECT_EQ(run.progress[3].back(), track_progress(TrackStage::Reading, 0, 0));
  EXPECT_EQ(folder_names(out / "surround"), std::vector<std::string>{});
}

// A recorded reference run for the control: seeded noise of another seed, listed with sizes
// and digests as a reference receipt lists them.
void write_reference_noise(const fs::path& folder, uint64_t seed, uint64_t L) {
  // Creates the folder and its parents first.
  fs::create_directories(folder);
  Value artifacts = Value::array();
  // Writes the values as little-endian floats and lists the file's name, byte count and SHA-256
  // hex digest.
  auto add = [&](const std::string& name, const std::vector<float>& values) {
    const std::string bytes = encode_f32_le(values);
    ASSERT_TRUE(write_file_bytes(folder / name, bytes));
    Value a = Value::object();
    a.set("filename", Value::string(name));
    a.set("bytes", Value::unsigned_integer(bytes.size()));
    a.set("sha256", Value::string(sha256_hex(bytes)));
    artifacts.push(std::move(a));
  };
  // The initial noise comes from `seed` and all step noise from a second generator seeded with
  // seed + 1.
  NoiseGenerator initial = new_noise_generator(seed), steps = new_noise_generator(seed + 1);
  // Each array holds 256 × L floats: L = 76 gives 19456 floats, 77824 bytes.
  add("initial-noise.f32", fill_standard_normals(initial, 256 * L));
  // Seven step-noise files, drawn one after another from the same generator.
  for (int i = 0; i < 7; ++i) add("step-noise-" + std::to_string(i) + ".f32", fill_standard_normals(steps, 256 * L));
  Value receipt = Value::object();
  receipt.set("artifacts", std::move(artifacts));
  // The receipt holds only the artifacts list.
  ASSERT_TRUE(write_file_bytes(folder / "guided-receipt-mac.json", json::to_pretty(receipt)));
}

TEST(GuidedControl, ReplayedNoiseStandsForTheSeedAndTracesTheStages) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  const uint64_t recorded_seed = 777;
  // A service render with seed 777, the seed whose noise is recorded below.
  ServiceRun service = serve(f, {guided_render_request(1, f.track, kOffset, kSeconds, 0.5, recorded_seed, out / "seeded")});
  completed_artifact(service, 1, "render");

  const uint64_t frames = uint64_t(std::llround(kSeconds * 44100));
  // The same latent count as the render tests: 308700 frames give 76.
  const uint64_t L = (frames + 4095) / 4096 + ((frames + 4095) / 4096) % 2;
  write_reference_noise(out / "noise", recorded_seed, L);
  const fs::path request_file = out / "request.json";
  // The control request asks for seed 5, so matching the seed-777 render can only come from the
  // replayed noise.
  ASSERT_TRUE(write_file_bytes(
      request_file, json::to_compact(guided_render_request(9, f.track, kOffset, kSeconds, 0.5, 5, out / "control"))));
  ProcessResult control = run_process(TAMBERLIN_TEST_ENGINE_EXE,
                                      {"--bundle", f.render.bundle.string(), "--product-track-control",
                                       request_file.string(), f.render.models.string(), f.encoder.string(),
                                       (out / "noise").string(), "--compare-decoder"},
                                      "start\n", ProcessOptions{false, f.env});
  ASSERT_EQ(control.status, 0) << control.err << control.out;
  // With the recorded noise the control reproduces the seeded service render exactly.
  EXPECT_EQ(read_file_bytes(out / "control" / "result.wav"), read_file_bytes(out / "seeded" / "result.wav"));
  std::vector<std::string> expected = {"encoder-input.f32", "encoder-latent.f32", "final-latent.f32",
                                       "guide-native.f32", "guide.safetensors", "guided-initial-latent.f32",
                                       "initial-noise.f32", "pcm-whole.f32", "pcm-windowed.f32", "pcm.f32",
                                       "receipt.json", "result.wav", "schedule.f32", "t5-hidden.f32", "t5-mask.f32"};
  // Eight steps: velocity-0 to velocity-7 and state-1 to state-8.
  for (int i = 0; i < 8; ++i) {
    expected.push_back("velocity-" + std::to_string(i) + ".f32");
    expected.push_back("state-" + std::to_string(i + 1) + ".f32");
  }
  // The folder listing is compared against these names in sorted order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(out / "control"), expected);
  const Value receipt = receipt_of(out / "control");
  const Value& r = *receipt.find("render");
  EXPECT_TRUE(r.find("control_reference")->as_bool());
  EXPECT_TRUE(r.find("decoder_control")->as_bool());
  // The receipt keeps the seed from the request, even though the noise was replayed.
  EXPECT_EQ(r.find("seed")->text(), "5");
  // The result's samples are the "pcm.f32" trace; the whole-latent decode has the same length.
  const std::vector<int16_t> samples = wav_samples(read_file_bytes(out / "control" / "result.wav"));
  auto pcm = read_f32_tensor_file(out / "control" / "pcm.f32", samples.size());
  ASSERT_TRUE(pcm.has_value());
  // Every 997th sample is checked: the "pcm.f32" value equals the 16-bit sample over 32768
  // exactly.
  for (size_t i = 0; i < samples.size(); i += 997) EXPECT_EQ((*pcm)[i], samples[i] / 32768.0f);
  // The whole-latent decode holds as many floats as the result has samples, at four bytes each.
  EXPECT_EQ(fs::file_size(out / "control" / "pcm-whole.f32"), samples.size() * 4);
  // Searches for the last newline before the final character, so the substring is the last line
  // with its trailing newline; with a single line rfind gives npos, and npos + 1 = 0 takes the
  // whole output.
  const std::string last = control.out.substr(control.out.rfind('\n', control.out.size() - 2) + 1);
  // The control's last line is the completed event for request 9; only its first 41 characters are
  // compared.
  EXPECT_EQ(last.substr(0, 41), "{\"event\":\"completed\",\"request_id\":9,\"resu");
}

TEST(GuidedControl, TextCacheControlStoresThenReusesTheConditioning) {
  GuidedFixture f = make_guided_fixture(test_temp_dir("fixture"));
  const fs::path out = test_temp_dir("out");
  // 441000 frames over 4096 is 107.7, rounded up to 108, which is already even.
  const uint64_t L = 108;  // ten seconds
  write_reference_noise(out / "noise", 31, L);
  std::vector<std::string> wavs;
  // Two control runs with the same request and recorded noise, differing only in their result
  // folders.
  for (const char* name : {"first", "second"}) {
    const fs::path request_file = out / (std::string(name) + ".json");
    ASSERT_TRUE(write_file_bytes(request_file,
                                 json::to_compact(guided_render_request(1, f.track, 0, 10.0, 0.5, 5, out / name))));
    ProcessResult control =
        run_process(TAMBERLIN_TEST_ENGINE_EXE,
                    {"--bundle", f.render.bundle.string(), "--t5-cache-control", request_file.string(),
                     f.render.models.string(), f.encoder.string(), (out / "noise").string()},
                    "start\n", ProcessOptions{false, f.env});
    ASSERT_EQ(control.status, 0) << control.err << control.out;
    wavs.push_back(read_file_bytes(out / name / "result.wav"));
  }
  auto cache = [&](const char* name) {
    return receipt_of(out / name).find("render")->find("text_cache")->find("status")->text();
  };
  // The first run stores the text conditioning and the second reuses it, with identical results.
  EXPECT_EQ(cache("first"), "stored");
  EXPECT_EQ(cache("second"), "hit");
  EXPECT_EQ(wavs[0], wavs[1]);
}

}  // namespace
}  // namespace tamberlin::testing
