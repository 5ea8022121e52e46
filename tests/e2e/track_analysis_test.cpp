// The track operations "tempo", "analyze" and "match" through the real service of the
// test-catalogue engine, with the stand-in MusicCoCa pack and our LiteRT layer installed in
// a music files folder of the test: progress lines, results checked field by field against
// the numpy reference of the fixture script, and the user's sentence of every failure.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "engine/render/wav_writer.h"
#include "tests/e2e/process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/track_fixture.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The engine embeds in single precision and the reference in double precision.
constexpr double kScoreTolerance = 1e-6;

// One service event reduced to what the tests compare: stage and counts are filled only for
// progress lines, and body only for a result or an error.
struct Event {
  std::string kind;  // "progress", "completed", "failed"
  uint64_t request_id = 0;
  std::string stage;  // progress
  uint64_t completed = 0, total = 0;
  Value body;  // the result or the error
};

// Formats a progress event as "stage completed/total", for example "analyzing 1/5".
std::string progress_text(const Event& e) {
  return e.stage + " " + std::to_string(e.completed) + "/" + std::to_string(e.total);
}

// Gives NaN for a missing or non-numeric member, so an equality or near check against it fails.
double number(const Value* v) { return v && v->is_number() ? std::stod(v->text()) : std::nan(""); }

// A placeholder for a missing or non-string member, so comparisons fail with readable output.
std::string text(const Value* v) { return v && v->is_string() ? v->text() : "<missing>"; }

Value track_request(uint64_t id, const fs::path& source, const std::string& operation) {
  Value r = Value::object();
  r.set("schema", Value::string("tamberlin.track-service/1"));
  r.set("request_id", Value::unsigned_integer(id));
  r.set("source", Value::string(source.string()));
  r.set("operation", Value::string(operation));
  return r;
}

// Wraps one request in a track command and returns it as one compact line ending in '\n'.
std::string track_line(const Value& request) {
  Value c = Value::object();
  c.set("command", Value::string("track"));
  c.set("request", request);
  return json::to_compact(c) + "\n";
}

// Runs the service over the lines and returns every track event it wrote.
std::vector<Event> serve(const ListeningFixture& f, const std::vector<Value>& requests,
                         std::vector<std::string> env = {}) {
  // All requests go into one service session after the handshake. No shutdown is sent, so the
  // service ends at end of input, which must still give status 0.
  std::string input = "start\n";
  for (const Value& r : requests) input += track_line(r);
  env.push_back(f.catalogue_env);
  // The fixture's data folder serves as both LOCALAPPDATA and the bundle.
  env.push_back("LOCALAPPDATA=" + f.data.string());
  ProcessResult r = run_process(TAMBERLIN_TEST_ENGINE_EXE, {"--bundle", f.data.string(), "--serve"}, input,
                                ProcessOptions{false, env});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Event> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    // Unparsable lines, lines without an event and the service_ready line are skipped.
    if (!v || !v->find("event") || text(v->find("event")) == "service_ready") continue;
    Event e;
    e.kind = text(v->find("event"));
    e.request_id = uint64_t(number(v->find("request_id")));
    if (const Value* p = v->find("progress")) {
      e.stage = text(p->find("stage"));
      e.completed = uint64_t(number(p->find("completed")));
      e.total = uint64_t(number(p->find("total")));
    } else if (const Value* result = v->find("result")) {
      e.body = *result;
    } else if (const Value* error = v->find("error")) {
      e.body = *error;
    }
    events.push_back(std::move(e));
  }
  return events;
}

// The events of one request, in order.
std::vector<Event> of_request(const std::vector<Event>& all, uint64_t id) {
  std::vector<Event> out;
  for (const Event& e : all)
    if (e.request_id == id) out.push_back(e);
  return out;
}

std::vector<std::string> progress_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.kind == "progress") out.push_back(progress_text(e));
  return out;
}

// For example, 2 windows give loading_model 0/0, reading 0/0, analyzing 0/2, 1/2 and 2/2, then
// ranking 0/0 and releasing 0/0: one analyzing line more than windows.
std::vector<std::string> listening_progress(uint64_t windows) {
  std::vector<std::string> out = {"loading_model 0/0", "reading 0/0"};
  for (uint64_t i = 0; i <= windows; ++i)
    out.push_back("analyzing " + std::to_string(i) + "/" + std::to_string(windows));
  out.push_back("ranking 0/0");
  out.push_back("releasing 0/0");
  return out;
}

// The engine's tag suggestions against the reference's: same categories, flags and margins;
// the same tags in the same order, except where the reference scores two tags so closely
// that single precision may order them either way.
void expect_suggestions(const Value& actual, const Value& expected, const std::string& name) {
  const auto& got = actual.items();
  const auto& want = expected.find("suggestions")->items();
  const Value& scores = *expected.find("tag_scores");
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string category = text(got[i].find("category")), value = text(got[i].find("value"));
    SCOPED_TRACE(name + " suggestion " + std::to_string(i) + " " + category + "/" + value);
    EXPECT_EQ(category, text(want[i].find("category")));
    // Each engine score is checked against the reference score of the same category and value,
    // found by name rather than by position, so the check still holds when a near tie swaps two
    // tags.
    const Value* reference = scores.find(category) ? scores.find(category)->find(value) : nullptr;
    ASSERT_NE(reference, nullptr);
    EXPECT_NEAR(number(got[i].find("score")), number(reference), kScoreTolerance);
    // Where the tags at this position differ, the reference's own scores for them must lie within
    // twice the tolerance, that is, be a near tie.
    if (value != text(want[i].find("value"))) {
      EXPECT_NEAR(number(reference), number(want[i].find("score")), 2 * kScoreTolerance);
    }
    // Margins and the strongest flag are compared by position.
    EXPECT_NEAR(number(got[i].find("margin")), number(want[i].find("margin")), 2 * kScoreTolerance);
    EXPECT_EQ(got[i].find("strongest")->as_bool(), want[i].find("strongest")->as_bool());
  }
}

// The same scheme as expect_suggestions for style matches, keyed "mood_id/blend" in style_scores,
// plus an exact match of the confidence text.
void expect_matches(const Value& result, const Value& expected, const std::string& name) {
  const auto& got = result.find("matches")->items();
  const auto& want = expected.find("matches")->items();
  const Value& scores = *expected.find("style_scores");
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    // blend is used as its printed text, so the key finds the reference entry only if both print
    // the number the same way.
    const std::string key = text(got[i].find("mood_id")) + "/" + got[i].find("blend")->text();
    SCOPED_TRACE(name + " match " + std::to_string(i) + " " + key);
    const Value* reference = scores.find(key);
    ASSERT_NE(reference, nullptr);
    EXPECT_NEAR(number(got[i].find("score")), number(reference), kScoreTolerance);
    const std::string wanted = text(want[i].find("mood_id")) + "/" + want[i].find("blend")->text();
    if (key != wanted) {
      EXPECT_NEAR(number(reference), number(want[i].find("score")), 2 * kScoreTolerance);
    }
  }
  EXPECT_EQ(text(result.find("confidence")), text(expected.find("confidence"))) << name;
}

TEST(TrackService, AnalyzeAndMatchAgreeWithTheNumpyReference) {
  ListeningFixture f = make_listening_fixture(test_temp_dir("fixture"));
  struct Case {
    const char* track;
    const char* operation;
  };
  // Six requests with ids 100 to 105 go to one service session; each case's expectations are found
  // under "track/operation".
  const Case cases[] = {{"click", "analyze"}, {"stereo", "analyze"}, {"stereo", "match"},
                        {"noise", "match"},   {"noise", "analyze"}, {"silence", "analyze"}};
  std::vector<Value> requests;
  for (size_t i = 0; i < std::size(cases); ++i)
    requests.push_back(track_request(100 + i, track_fixture(std::string(cases[i].track) + ".wav"), cases[i].operation));
  std::vector<Event> all = serve(f, requests);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = std::string(cases[i].track) + "/" + cases[i].operation;
    SCOPED_TRACE(name);
    const Value* found = track_expectations().find(name);
    ASSERT_NE(found, nullptr);
    const Value& expected = *found;
    std::vector<Event> events = of_request(all, 100 + i);
    ASSERT_FALSE(events.empty());
    // The number of analyzing windows comes from the reference's windows field.
    EXPECT_EQ(progress_of(events), listening_progress(uint64_t(number(expected.find("windows")))));
    const Event& last = events.back();
    ASSERT_EQ(last.kind, "completed") << json::to_compact(last.body);
    const Value& result = last.body;
    // Duration must be exactly equal, not just within tolerance.
    EXPECT_EQ(number(result.find("duration")), number(expected.find("duration")));
    if (std::string(cases[i].operation) == "match") {
      EXPECT_EQ(text(result.find("kind")), "match");
      expect_matches(result, expected, name);
    } else {
      EXPECT_EQ(text(result.find("kind")), "analysis");
      expect_suggestions(*result.find("suggestions"), expected, name);
    }
  }
  // The click track's tempo comes with its tags.
  const std::vector<Event> click_events = of_request(all, 100);
  ASSERT_FALSE(click_events.empty());
  const Value& click = click_events.back().body;
  ASSERT_TRUE(click.find("tempo") && click.find("tempo")->is_object()) << json::to_compact(click);
  EXPECT_NEAR(number(click.find("tempo")->find("bpm")), 120.0, 2.0);
  // Silence has tags but no tempo.
  const std::vector<Event> silence_events = of_request(all, 105);
  ASSERT_FALSE(silence_events.empty());
  ASSERT_NE(silence_events.back().body.find("tempo"), nullptr);
  EXPECT_TRUE(silence_events.back().body.find("tempo")->is_null());
}

TEST(TrackService, TempoOfAClickTrackAndOfSilence) {
  // Without an installed pack: tempo needs none, so its progress begins with reading rather than
  // loading_model.
  ListeningFixture f = make_listening_fixture(test_temp_dir("fixture"), /*install=*/false);
  std::vector<Event> all = serve(f, {track_request(7, track_fixture("click.wav"), "tempo"),
                                     track_request(8, track_fixture("silence.wav"), "tempo")});

  std::vector<Event> click = of_request(all, 7);
  ASSERT_FALSE(click.empty());
  // The 62-second click track is read in five windows and the 12-second silence in two, each with
  // one more analyzing line than windows.
  EXPECT_EQ(progress_of(click), (std::vector<std::string>{"reading 0/0", "analyzing 0/5", "analyzing 1/5",
                                                          "analyzing 2/5", "analyzing 3/5", "analyzing 4/5",
                                                          "analyzing 5/5"}));
  ASSERT_EQ(click.back().kind, "completed");
  const Value& tempo = click.back().body;
  EXPECT_EQ(text(tempo.find("kind")), "tempo");
  EXPECT_EQ(number(tempo.find("duration")), 62.0);
  ASSERT_TRUE(tempo.find("tempo")->is_object()) << json::to_compact(tempo);
  EXPECT_NEAR(number(tempo.find("tempo")->find("bpm")), 120.0, 2.0);
  const double strength = number(tempo.find("tempo")->find("strength"));
  EXPECT_TRUE(strength >= 0.1 && strength <= 1.0) << strength;

  std::vector<Event> silence = of_request(all, 8);
  ASSERT_FALSE(silence.empty());
  EXPECT_EQ(progress_of(silence),
            (std::vector<std::string>{"reading 0/0", "analyzing 0/2", "analyzing 1/2", "analyzing 2/2"}));
  ASSERT_EQ(silence.back().kind, "completed");
  // The whole body is compared, so silence must report a null tempo and no other members.
  EXPECT_EQ(json::to_compact(silence.back().body), R"({"kind":"tempo","duration":12.0,"tempo":null})");
}

// Writes a file of the named kind under `dir` and returns its path.
fs::path odd_file(const fs::path& dir, const std::string& kind) {
  // "missing" gives a path that is never created.
  if (kind == "missing") return dir / "gone.wav";
  fs::path path = dir / (kind + ".wav");
  if (kind == "text") {
    std::ofstream(path, std::ios::binary) << "These are my notes, not a recording.\n";
  } else {  // a rate below what any decoder of the engine accepts
    // Three seconds of mono audio at 4000 Hz, every sample 1000.
    std::vector<int16_t> samples(4000 * 3, 1000);
    EXPECT_TRUE(write_wav_pcm16(path, samples, 1, 4000).has_value());
  }
  return path;
}

TEST(TrackService, EveryFailureAnswersWithItsSentence) {
  const std::string again = "Download the track listening files again.";
  const std::string unreadable = "Couldn\u2019t read this audio file.";
  // Each case gives whether the pack is installed, which pack file to alter, the source, the
  // operation and extra environment, along with the expected code, message and progress lines.
  struct Case {
    const char* name;
    bool install;
    const char* alter;  // a pack file whose bytes are changed, keeping its size
    std::string source;  // a generated track, or "missing", "text", "slow" for odd_file
    const char* operation;
    std::vector<std::string> env;
    std::string code;
    std::string message;
    std::vector<std::string> progress;
  };
  const std::vector<std::string> loading = {"loading_model 0/0"};
  const std::vector<std::string> loading_reading = {"loading_model 0/0", "reading 0/0"};
  // The progress shows how far each failure got. A missing pack fails before any progress, an
  // altered pack file after loading_model, an unreadable source after reading, and a failing run
  // after the first analyzing line. TAMBERLIN_LITERT_FAIL makes the named layer call fail.
  const Case cases[] = {
      {"no pack", false, nullptr, "stereo", "analyze", {}, "missing_model", "Download the track listening files first.", {}},
      {"no pack, match", false, nullptr, "stereo", "match", {}, "missing_model",
       "Download the track listening files first.", {}},
      {"altered encoder", true, "music_encoder.tflite", "stereo", "analyze", {}, "missing_model", again, loading},
      {"altered library", true, "libLiteRt.so", "stereo", "match", {}, "missing_model", again, loading},
      {"missing track", true, nullptr, "missing", "analyze", {}, "audio_decode", unreadable, loading_reading},
      {"text as a track", true, nullptr, "text", "match", {}, "audio_decode", unreadable, loading_reading},
      {"unsupported rate", true, nullptr, "slow", "analyze", {}, "audio_decode", unreadable, loading_reading},
      {"text, tempo", false, nullptr, "text", "tempo", {}, "audio_decode", unreadable, {"reading 0/0"}},
      {"model cannot compile", true, nullptr, "stereo", "analyze", {"TAMBERLIN_LITERT_FAIL=LiteRtCreateCompiledModel=3"},
       "inference", "Couldn\u2019t open the track listening files.", loading},
      {"model run fails", true, nullptr, "stereo", "match", {"TAMBERLIN_LITERT_FAIL=LiteRtRunCompiledModel=3"},
       "inference", "Couldn\u2019t analyze this track. Try again.", {"loading_model 0/0", "reading 0/0", "analyzing 0/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture, so an altered pack file does not carry over to later cases.
    ListeningFixture f = make_listening_fixture(test_temp_dir(c.name), c.install);
    if (c.alter) {
      // XORs the byte at offset 100 in place, keeping the file size, so only a content check can
      // tell the difference.
      std::fstream file(f.pack / c.alter, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(100);
      char byte = 0;
      file.read(&byte, 1);
      file.seekp(100);
      byte = char(byte ^ 0x5a);
      file.write(&byte, 1);
    }
    // Only "stereo" is a generated track; the other sources come from odd_file.
    bool generated = c.source == "stereo";
    fs::path source = generated ? track_fixture(c.source + ".wav") : odd_file(test_temp_dir(c.name), c.source);
    std::vector<Event> events = serve(f, {track_request(42, source, c.operation)}, c.env);
    ASSERT_FALSE(events.empty());
    // Every event, progress included, must carry the request's id 42.
    for (const Event& e : events) EXPECT_EQ(e.request_id, 42u);
    EXPECT_EQ(progress_of(events), c.progress);
    ASSERT_EQ(events.back().kind, "failed");
    EXPECT_EQ(text(events.back().body.find("code")), c.code);
    EXPECT_EQ(text(events.back().body.find("message")), c.message);
  }
}

TEST(TrackService, RequestsTheChecksRefuseRunNothing) {
  ListeningFixture f = make_listening_fixture(test_temp_dir("fixture"));
  Value wrong_schema = track_request(1, track_fixture("stereo.wav"), "analyze");
  wrong_schema.set("schema", Value::string("tamberlin.track-service/2"));
  Value empty_source = track_request(2, "", "tempo");
  Value guided = track_request(3, track_fixture("stereo.wav"), "match");
  // A saved guide attached to a match request; match is not a rendering action, so this request is
  // refused.
  auto guide = json::parse(R"({"format":"sa3.latents/1","assetID":")" + std::string(64, 'f') +
                           R"(","storageID":"s","model":"small-music","sampleCount":4096,"latentCount":1,)"
                           R"("windowsEncoderID":")" + std::string(16, '0') +
                           R"(","sourceName":"a.wav","sourceOffset":0,"strength":0.5})");
  ASSERT_TRUE(guide.has_value());
  guided.set("guide", *guide);
  std::vector<Event> all = serve(f, {wrong_schema, empty_source, guided});
  const std::pair<uint64_t, std::string> expected[] = {
      {1, R"({"code":"invalid_request","message":"Choose an audio file."})"},
      {2, R"({"code":"invalid_request","message":"Choose an audio file."})"},
      {3, R"({"code":"invalid_request","message":"Choose a track rendering action for this saved guide."})"},
  };
  // Each refused request gets only its failed event, with no progress lines, in request order.
  ASSERT_EQ(all.size(), std::size(expected));  // one final event each, no progress
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].request_id, expected[i].first);
    EXPECT_EQ(all[i].kind, "failed");
    EXPECT_EQ(json::to_compact(all[i].body), expected[i].second);
  }
}

}  // namespace
}  // namespace tamberlin::testing
