/*
 * Pins down the exact one-line JSON written for each track event: progress, each completed result
 * kind and failures. It also checks that the separate result value builder gives the same text as
 * the writer. Further tests cover paths that are not valid UTF-8, which fail the whole event and
 * leave the output string untouched. They also check that a TrackError survives wrapping in an
 * error chain, and the tempo range check. The last checks are the fixed name tables of error codes
 * and stages.
 */
#include "core/track_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamberlin {
namespace {

// Only the main path varies between cases; the receipt, guide and pipeline id stay fixed.
TrackArtifact artifact(std::string path = "out/result.wav") {
  return TrackArtifact{path, "out/receipt.json", "out/guide.safetensors", "winhybrid_0123456789abcdef"};
}

TEST(TrackEvent, ExactLines) {
  // A NaN duration is written as null, like an absent tempo.
  const double nan = std::nan("");
  struct Case {
    TrackEvent event;
    std::string line;
  };
  const Case cases[] = {
      {{7, track_progress(TrackStage::Analyzing, 3, 12)},
       R"({"event":"progress","request_id":7,"progress":{"stage":"analyzing","completed":3,"total":12}})"},
      {{18446744073709551615ull, track_progress(TrackStage::LoadingModel, 5, 3)},
       R"({"event":"progress","request_id":18446744073709551615,"progress":{"stage":"loading_model","completed":3,"total":3}})"},
      {{7, TrackResult{TempoResult{184.32, checked_track_tempo(121.5, 0.62)}}},
       R"({"event":"completed","request_id":7,"result":{"kind":"tempo","duration":184.32,"tempo":{"bpm":121.5,"strength":0.62}}})"},
      {{7, TrackResult{TempoResult{nan, std::nullopt}}},
       R"({"event":"completed","request_id":7,"result":{"kind":"tempo","duration":null,"tempo":null}})"},
      {{8, TrackResult{MatchResult{30.0, {{"sprint", 1, 0.71f}}, ReferenceConfidence::Possible}}},
       R"({"event":"completed","request_id":8,"result":{"kind":"match","duration":30.0,"matches":[{"mood_id":"sprint","blend":1,"score":0.71}],"confidence":"possible"}})"},
      {{8, TrackResult{MatchResult{0.0, {}, ReferenceConfidence::Unreliable}}},
       R"({"event":"completed","request_id":8,"result":{"kind":"match","duration":0.0,"matches":[],"confidence":"unreliable"}})"},
      {{1, TrackResult{AnalysisResult{1e-7, {}, std::nullopt}}},
       R"({"event":"completed","request_id":1,"result":{"kind":"analysis","duration":1e-7,"suggestions":[],"tempo":null}})"},
      {{1, TrackResult{AnalysisResult{2.0, {{"mood", "calm \"x\"", 0.85f, -0.0f, true}, {"g", "rock", 1e-7f, std::numeric_limits<float>::infinity(), false}}, checked_track_tempo(30.0, -0.0)}}},
       R"({"event":"completed","request_id":1,"result":{"kind":"analysis","duration":2.0,"suggestions":[{"category":"mood","value":"calm \"x\"","score":0.85,"margin":-0.0,"strongest":true},{"category":"g","value":"rock","score":1e-7,"margin":null,"strongest":false}],"tempo":{"bpm":30.0,"strength":-0.0}}})"},
      {{2, TrackResult{GuideResult{artifact("out/guide.safetensors")}}},
       R"({"event":"completed","request_id":2,"result":{"kind":"guide","artifact":{"path":"out/guide.safetensors","receipt":"out/receipt.json","guide":"out/guide.safetensors","pipeline_id":"winhybrid_0123456789abcdef"}}})"},
      {{3, TrackResult{RenderResult{artifact("out/r\u00e9sult.wav")}}},
       "{\"event\":\"completed\",\"request_id\":3,\"result\":{\"kind\":\"render\",\"artifact\":{\"path\":\"out/r\xc3\xa9sult.wav\",\"receipt\":\"out/receipt.json\",\"guide\":\"out/guide.safetensors\",\"pipeline_id\":\"winhybrid_0123456789abcdef\"}}}"},
      {{9, *cancelled_track_error([] { CancelFlag f; f.request_cancel(); return f; }())},
       R"({"event":"failed","request_id":9,"error":{"code":"cancelled","message":"Cancelled."}})"},
      {{0, TrackError{TrackErrorCode::ResourceLimit, "The track is too long\u2019s\nend\x01"}},
       "{\"event\":\"failed\",\"request_id\":0,\"error\":{\"code\":\"resource_limit\",\"message\":\"The track is too long\xe2\x80\x99s\\nend\\u0001\"}}"},
  };
  for (const Case& c : cases) {
    auto text = track_event_text(c.event);
    ASSERT_TRUE(text) << c.line;
    EXPECT_EQ(*text, c.line);
    // The value builder gives the same text for the result.
    if (const auto* result = std::get_if<TrackResult>(&c.event.body)) {
      auto value = track_result_to_json(*result);
      ASSERT_TRUE(value);
      std::string written;
      ASSERT_TRUE(write_track_result(*result, written));
      EXPECT_EQ(json::to_compact(*value), written);
    }
  }
}

TEST(TrackEvent, NonUtf8PathFailsTheWholeEvent) {
  for (TrackResult result : {TrackResult{GuideResult{artifact("out/\xff.wav")}},
                             TrackResult{RenderResult{TrackArtifact{"a", "b", "c\xc0\xaf", "p"}}}}) {
    std::string out = "kept";
    // The output starts as "kept" to show a failed write leaves it as it was rather than
    // half-written.
    auto ok = write_track_event(TrackEvent{4, result}, out);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().to_string(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(out, "kept");
    // The value builder refuses the same path with the same message, so neither route lets a bad
    // path through.
    auto value = track_result_to_json(result);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().to_string(), "path contains invalid UTF-8 characters");
  }
}

TEST(TrackEvent, ErrorChainKeepsItsTrackError) {
  const TrackError cancelled{TrackErrorCode::Cancelled, "Cancelled."};
  Error wrapped = track_error_as_error(cancelled);
  // Each context is put in front, so the outermost context is read first in the text.
  wrapped.context("Guide step").context("Track job");
  EXPECT_EQ(wrapped.to_string(), "Track job: Guide step: Cancelled.");
  EXPECT_EQ(track_error_in(wrapped), cancelled);
  EXPECT_EQ(track_error_in(track_error_as_error({TrackErrorCode::Io, "Disk full."})),
            (TrackError{TrackErrorCode::Io, "Disk full."}));
  // A plain error with the same text is no TrackError.
  EXPECT_EQ(track_error_in(Error("Cancelled.")), std::nullopt);
  // Only an error made by track_error_as_error carries a TrackError; matching message text is not
  // enough, with or without context.
  EXPECT_EQ(track_error_in(Error("Cancelled.").context("Track job")), std::nullopt);
}

TEST(TrackEvent, ConstructorsAndNames) {
  EXPECT_EQ(track_progress(TrackStage::Saving, 0, 0), (TrackProgress{TrackStage::Saving, 0, 0}));
  struct TempoCase {
    double bpm, strength;
    bool present;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Accepted tempos lie from 30 to 300 bpm inclusive with strength from 0 to 1 inclusive. Anything
  // just outside, infinite or NaN gives no tempo.
  const TempoCase tempos[] = {{30.0, 0.0, true},   {300.0, 1.0, true},  {29.999, 0.5, false}, {300.001, 0.5, false},
                              {120, 1.0001, false}, {120, -1e-9, false}, {inf, 0.5, false},     {120, std::nan(""), false},
                              {std::nan(""), 0.5, false}};
  for (const TempoCase& c : tempos) {
    auto t = checked_track_tempo(c.bpm, c.strength);
    EXPECT_EQ(t.has_value(), c.present) << c.bpm << " " << c.strength;
    if (t) {
      // An accepted tempo keeps the bpm exactly as given.
      EXPECT_EQ(t->bpm(), c.bpm);
    }
  }
  // An unset flag gives no cancellation error.
  EXPECT_FALSE(cancelled_track_error(CancelFlag()));
  EXPECT_EQ(track_error_as_error(TrackError{TrackErrorCode::Io, "Disk full."}).to_string(), "Disk full.");
  EXPECT_EQ(track_error_debug_text(TrackError{TrackErrorCode::Cancelled, "Cancelled."}),
            "TrackError { code: Cancelled, message: \"Cancelled.\" }");
  const char* codes[] = {"invalid_request", "audio_decode", "invalid_embedding", "missing_model", "unsupported",
                         "busy", "resource_limit", "io", "inference", "cancelled"};
  // Both tables rely on the enumerators' numeric values 0 to 9 following the order of these names.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(track_error_code_name(static_cast<TrackErrorCode>(i)), codes[i]);
  const char* stages[] = {"queued", "reading", "loading_model", "analyzing", "ranking",
                          "encoding", "sampling", "decoding", "saving", "releasing"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(track_stage_name(static_cast<TrackStage>(i)), stages[i]);
  EXPECT_EQ(json::to_compact(reference_confidence_to_json(ReferenceConfidence::Strong)), "\"strong\"");
}

}  // namespace
}  // namespace tamberlin
