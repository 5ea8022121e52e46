/*
 * Turns track-job events and results into compact JSON text for the desktop application, and into
 * json::Value trees for receipts, with the same keys, key order and number texts in both. Names
 * for stages, error codes and confidences come from arrays indexed by the enum value, so each
 * array must keep its enum's order. A TrackError can also travel inside an Error chain as an
 * integer user code and be recovered with track_error_in.
 */
#include "core/track_event.h"

#include <algorithm>
#include <cmath>

#include "core/json/path_text.h"

namespace tamberlin {

namespace {

using json::Value;

// Combines the visit lambdas below into one callable holding all their call operators, so
// std::visit picks the one for the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas passed in.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Number texts shared by both writers: finite values in their shortest spelling at their
// own precision, anything else null.
std::string f64_text(double v) { return std::isfinite(v) ? json::format_f64(v) : "null"; }
std::string f32_text(float v) { return std::isfinite(v) ? json::format_f32(v) : "null"; }

// Writes only the quoted key and its colon; the commas between members are the caller's job.
void put_key(std::string& out, std::string_view key) {
  out += json::quote(key);
  out += ':';
}

void write_track_stage(TrackStage stage, std::string& out) { out += json::quote(track_stage_name(stage)); }
void write_error_code(TrackErrorCode code, std::string& out) { out += json::quote(track_error_code_name(code)); }
// Unlike the two writers above, this one writes the "confidence" key as well as its value.
void write_confidence_field(ReferenceConfidence c, std::string& out) {
  put_key(out, "confidence");
  out += json::quote(reference_confidence_name(c));
}

// An absent tempo is written as null rather than left out, so the key is always present.
void write_track_tempo(const std::optional<TrackTempo>& tempo, std::string& out) {
  if (!tempo) {
    out += "null";
    return;
  }
  out += "{\"bpm\":" + f64_text(tempo->bpm()) + ",\"strength\":" + f64_text(tempo->strength()) + "}";
}

// Score and margin are floats, written in their shortest float spelling; a non-finite one becomes
// null.
void write_tag_suggestion(const TrackTagSuggestion& s, std::string& out) {
  out += "{\"category\":" + json::quote(s.category) + ",\"value\":" + json::quote(s.value) +
         ",\"score\":" + f32_text(s.score) + ",\"margin\":" + f32_text(s.margin) +
         ",\"strongest\":" + (s.strongest ? "true" : "false") + "}";
}

// blend is a uint8_t, which std::to_string takes as an integer, so it prints as a number from 0 to
// 255 and not as a character.
void write_reference_match(const ReferenceMatch& m, std::string& out) {
  out += "{\"mood_id\":" + json::quote(m.mood_id) + ",\"blend\":" + std::to_string(m.blend) +
         ",\"score\":" + f32_text(m.score) + "}";
}

// All three paths are converted before anything is appended, so a failing path leaves out
// unchanged. The first failure, in the order path, receipt, guide, is the one returned.
Result<void> write_track_artifact(const TrackArtifact& a, std::string& out) {
  auto path = json::path_text(a.path);
  if (!path) return fail(path.error());
  auto receipt = json::path_text(a.receipt);
  if (!receipt) return fail(receipt.error());
  auto guide = json::path_text(a.guide);
  if (!guide) return fail(guide.error());
  out += "{\"path\":" + json::quote(*path) + ",\"receipt\":" + json::quote(*receipt) +
         ",\"guide\":" + json::quote(*guide) + ",\"pipeline_id\":" + json::quote(a.pipeline_id) + "}";
  return {};
}

// Items are separated by commas with no trailing comma; an empty vector gives [].
template <typename T, typename Write>
void write_list(const std::vector<T>& items, std::string& out, Write write) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(items[i], out);
  }
  out += ']';
}

Result<void> write_result_body(const TrackResult& result, std::string& out) {
  // Both helpers end with a comma so the next member follows directly, and each branch closes the
  // object itself. Guide and render results have no duration.
  auto kind = [&out](std::string_view name) { out += "{\"kind\":" + json::quote(name) + ","; };
  auto duration = [&out](double d) { out += "\"duration\":" + f64_text(d) + ","; };
  return std::visit(
      Overloaded{
          [&](const TempoResult& r) -> Result<void> {
            kind("tempo");
            duration(r.duration);
            put_key(out, "tempo");
            write_track_tempo(r.tempo, out);
            out += '}';
            return {};
          },
          [&](const AnalysisResult& r) -> Result<void> {
            kind("analysis");
            duration(r.duration);
            put_key(out, "suggestions");
            write_list(r.suggestions, out, write_tag_suggestion);
            out += ',';
            put_key(out, "tempo");
            write_track_tempo(r.tempo, out);
            out += '}';
            return {};
          },
          [&](const MatchResult& r) -> Result<void> {
            kind("match");
            duration(r.duration);
            put_key(out, "matches");
            write_list(r.matches, out, write_reference_match);
            out += ',';
            write_confidence_field(r.confidence, out);
            out += '}';
            return {};
          },
          [&](const GuideResult& r) -> Result<void> {
            kind("guide");
            put_key(out, "artifact");
            // On failure, out already holds {"kind":"guide","artifact": which is why the public
            // writers pass a scratch string.
            if (auto ok = write_track_artifact(r.artifact, out); !ok) return ok;
            out += '}';
            return {};
          },
          [&](const RenderResult& r) -> Result<void> {
            kind("render");
            put_key(out, "artifact");
            if (auto ok = write_track_artifact(r.artifact, out); !ok) return ok;
            out += '}';
            return {};
          },
      },
      result);
}

Value tempo_value(const std::optional<TrackTempo>& tempo) {
  return tempo ? track_tempo_to_json(*tempo) : Value::null();
}

}  // namespace

std::string_view track_stage_name(TrackStage stage) {
  static constexpr std::string_view names[] = {"queued",   "reading",  "loading_model", "analyzing", "ranking",
                                               "encoding", "sampling", "decoding",      "saving",    "releasing"};
  return names[static_cast<size_t>(stage)];
}

TrackProgress track_progress(TrackStage stage, uint64_t done, uint64_t total) {
  // Completed never exceeds total: done 12 of a total of 10 gives completed 10.
  return TrackProgress{stage, std::min(done, total), total};
}

std::optional<TrackTempo> checked_track_tempo(double bpm, double strength) {
  // Both ranges include their ends, so 30 and 300 bpm pass while 300.5 fails; NaN and infinities
  // fail the isfinite test first.
  bool bpm_ok = std::isfinite(bpm) && bpm >= 30.0 && bpm <= 300.0;
  bool strength_ok = std::isfinite(strength) && strength >= 0.0 && strength <= 1.0;
  if (!bpm_ok || !strength_ok) return std::nullopt;
  return TrackTempo(bpm, strength);
}

std::string_view reference_confidence_name(ReferenceConfidence confidence) {
  static constexpr std::string_view names[] = {"strong", "possible", "unreliable"};
  return names[static_cast<size_t>(confidence)];
}

std::string_view track_error_code_name(TrackErrorCode code) {
  static constexpr std::string_view names[] = {"invalid_request", "audio_decode", "invalid_embedding",
                                               "missing_model",   "unsupported",  "busy",
                                               "resource_limit",  "io",           "inference",
                                               "cancelled"};
  return names[static_cast<size_t>(code)];
}

Error track_error_as_error(const TrackError& error) {
  // The code is carried as its integer value, 0 for InvalidRequest up to 9 for Cancelled, and the
  // message becomes the error's text.
  return Error(error.message).with_user_code(static_cast<int>(error.code));
}

std::optional<TrackError> track_error_in(const Error& error) {
  const std::optional<int> code = error.user_code();
  // A missing code, a code outside 0..9 or an empty chain gives no TrackError; otherwise the last
  // entry of the chain is taken as the message.
  if (!code || *code < 0 || *code > static_cast<int>(TrackErrorCode::Cancelled) || error.chain().empty())
    return std::nullopt;
  return TrackError{static_cast<TrackErrorCode>(*code), error.chain().back()};
}

std::string track_error_debug_text(const TrackError& error) {
  // The enum names in PascalCase and in enum order, for a debug text in which the message is
  // JSON-quoted.
  static constexpr std::string_view names[] = {"InvalidRequest", "AudioDecode", "InvalidEmbedding", "MissingModel",
                                               "Unsupported",    "Busy",        "ResourceLimit",    "Io",
                                               "Inference",      "Cancelled"};
  return "TrackError { code: " + std::string(names[static_cast<size_t>(error.code)]) +
         ", message: " + json::quote(error.message) + " }";
}

std::optional<TrackError> cancelled_track_error(const CancelFlag& flag) {
  if (!flag.is_cancelled()) return std::nullopt;
  return TrackError{TrackErrorCode::Cancelled, "Cancelled."};
}

void write_track_progress(const TrackProgress& p, std::string& out) {
  out += "{\"stage\":";
  write_track_stage(p.stage, out);
  // completed and total are written as plain decimal integers.
  out += ",\"completed\":" + std::to_string(p.completed) + ",\"total\":" + std::to_string(p.total) + "}";
}

void write_track_error(const TrackError& e, std::string& out) {
  out += "{\"code\":";
  write_error_code(e.code, out);
  out += ",\"message\":" + json::quote(e.message) + "}";
}

Result<void> write_track_result(const TrackResult& result, std::string& out) {
  // The scratch string is what keeps out unchanged when write_result_body fails partway through.
  std::string text;
  if (auto ok = write_result_body(result, text); !ok) return ok;
  out += text;
  return {};
}

Result<void> write_track_event(const TrackEvent& event, std::string& out) {
  std::string text;
  // Opens the outer object with the event form, the request id and the key of the body; the body
  // writer closes its own object, and the final brace closes the outer one.
  auto head = [&](std::string_view form, std::string_view member) {
    text += "{\"event\":" + json::quote(form) + ",\"request_id\":" + std::to_string(event.request_id) + ",";
    put_key(text, member);
  };
  // The body's alternative chooses both names: progress goes under "progress", a result becomes
  // "completed" under "result", and an error becomes "failed" under "error".
  if (const auto* p = std::get_if<TrackProgress>(&event.body)) {
    head("progress", "progress");
    write_track_progress(*p, text);
  } else if (const auto* r = std::get_if<TrackResult>(&event.body)) {
    head("completed", "result");
    // Only this branch can fail; returning here drops text, so out keeps what it had.
    if (auto ok = write_result_body(*r, text); !ok) return ok;
  } else {
    head("failed", "error");
    write_track_error(std::get<TrackError>(event.body), text);
  }
  text += '}';
  out += text;
  return {};
}

// The event's text in a fresh string, or the path error.
Result<std::string> track_event_text(const TrackEvent& event) {
  std::string out;
  if (auto ok = write_track_event(event, out); !ok) return fail(ok.error());
  return out;
}

// Members are pushed in the text writer's order: bpm, then strength.
json::Value track_tempo_to_json(const TrackTempo& tempo) {
  Value v = Value::object();
  v.push_member("bpm", Value::f64(tempo.bpm()));
  v.push_member("strength", Value::f64(tempo.strength()));
  return v;
}

json::Value tag_suggestion_to_json(const TrackTagSuggestion& s) {
  Value v = Value::object();
  v.push_member("category", Value::string(s.category));
  v.push_member("value", Value::string(s.value));
  v.push_member("score", Value::f32(s.score));
  v.push_member("margin", Value::f32(s.margin));
  v.push_member("strongest", Value::boolean(s.strongest));
  return v;
}

json::Value reference_match_to_json(const ReferenceMatch& m) {
  Value v = Value::object();
  v.push_member("mood_id", Value::string(m.mood_id));
  // blend goes in as an unsigned integer, matching the number the text writer prints.
  v.push_member("blend", Value::unsigned_integer(m.blend));
  v.push_member("score", Value::f32(m.score));
  return v;
}

json::Value reference_confidence_to_json(ReferenceConfidence confidence) {
  return Value::string(std::string(reference_confidence_name(confidence)));
}

Result<json::Value> track_artifact_to_json(const TrackArtifact& a) {
  Value v = Value::object();
  // Converts the paths in the order path, receipt, guide; the first one that fails ends the call,
  // and the half-built object is dropped.
  for (auto [key, path] : {std::pair{"path", &a.path}, {"receipt", &a.receipt}, {"guide", &a.guide}}) {
    auto text = json::path_value(*path);
    if (!text) return fail(text.error());
    v.push_member(key, std::move(*text));
  }
  v.push_member("pipeline_id", Value::string(a.pipeline_id));
  return v;
}

Result<json::Value> track_result_to_json(const TrackResult& result) {
  Value v = Value::object();
  // Builds a JSON array by passing each item to to_json, in vector order.
  auto list = [](const auto& items, auto to_json) {
    Value arr = Value::array();
    for (const auto& item : items) arr.push(to_json(item));
    return arr;
  };
  // Shares v with the visit branches: it pushes the kind and then the converted artifact, and on a
  // path error the partly filled v is not returned.
  auto artifact = [&v](std::string_view kind, const TrackArtifact& a) -> Result<Value> {
    v.push_member("kind", Value::string(std::string(kind)));
    auto value = track_artifact_to_json(a);
    if (!value) return fail(value.error());
    v.push_member("artifact", std::move(*value));
    return v;
  };
  return std::visit(
      Overloaded{
          [&](const TempoResult& r) -> Result<Value> {
            v.push_member("kind", Value::string("tempo"));
            v.push_member("duration", Value::f64(r.duration));
            // An absent tempo becomes a null member, as in the text form.
            v.push_member("tempo", tempo_value(r.tempo));
            return v;
          },
          [&](const AnalysisResult& r) -> Result<Value> {
            v.push_member("kind", Value::string("analysis"));
            v.push_member("duration", Value::f64(r.duration));
            v.push_member("suggestions", list(r.suggestions, tag_suggestion_to_json));
            v.push_member("tempo", tempo_value(r.tempo));
            return v;
          },
          [&](const MatchResult& r) -> Result<Value> {
            v.push_member("kind", Value::string("match"));
            v.push_member("duration", Value::f64(r.duration));
            v.push_member("matches", list(r.matches, reference_match_to_json));
            v.push_member("confidence", reference_confidence_to_json(r.confidence));
            return v;
          },
          [&](const GuideResult& r) { return artifact("guide", r.artifact); },
          [&](const RenderResult& r) { return artifact("render", r.artifact); },
      },
      result);
}

}  // namespace tamberlin
