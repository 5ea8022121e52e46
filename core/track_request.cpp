/*
 * Reads a track request from JSON text or from an already parsed value, builds new ones, and
 * checks them before a job runs. read_request reads the four fixed members in document order and
 * sets every other member aside. read_track_operation then finds "operation" among those, and
 * read_variant_members reads what remains as the chosen variant's members, so a variant's fields
 * sit flat beside schema and source. Reading refuses with a positioned error, while
 * validate_track_request range-checks a request that has already been read and refuses with one of
 * three sentences meant for the user.
 */
#include "core/track_request.h"

#include <array>
#include <cmath>
#include <vector>

#include "core/json/record_reader.h"

namespace tamberlin {

namespace {

using json::field;
using json::FieldSpec;
using json::ReadContext;
using json::Value;

// These are indexed by variant number in the same order as the TrackOperation alternatives, so a
// name's position here is also the variant index, and track_operation_name can look a name up by
// operation.index().
constexpr std::array<std::string_view, 5> kOperationNames = {"tempo", "analyze", "match", "encode_guide",
                                                             "guided_render"};

// The variant named or numbered by the "operation" member.
Result<size_t> read_variant(const Value& v, const ReadContext& ctx) {
  if (v.is_string()) {
    for (size_t i = 0; i < kOperationNames.size(); ++i)
      if (v.text() == kOperationNames[i]) return i;
    return fail(ctx.error_at("unknown variant `" + v.text() +
                                 "`, expected one of `tempo`, `analyze`, `match`, `encode_guide`, `guided_render`",
                             v));
  }
  // A number is accepted only when it is a non-negative integer below 5: 3 gives encode_guide, and
  // 5 is refused with the index message.
  if (auto n = json::unsigned_integer(v, ctx.origin)) {
    if (*n < kOperationNames.size()) return static_cast<size_t>(*n);
    return fail(ctx.error_at("invalid value: " + json::integer_name(*n) + ", expected variant index 0 <= i < 5", v));
  }
  return fail(json::invalid_type(v, ctx, "variant identifier"));
}

Result<TrackOperation> read_variant_members(size_t variant, const Value& members, const ReadContext& ctx) {
  auto model = [&ctx](const Value& x) { return read_model_kind_member(x, ctx, true); };
  auto f64 = [&ctx](const Value& x) { return json::read_f64(x, ctx); };
  auto path = [&ctx](const Value& x) { return json::read_path(x, ctx); };
  // Only variants 3 and 4 reach this function, so anything other than 3 is read as guided_render.
  if (variant == 3) {
    EncodeGuideOperation op;
    auto optional_f64 = [&ctx](const Value& x) -> Result<std::optional<double>> {
      // Unlike guided_render, seconds here may be null or left out, and both leave the optional
      // empty.
      if (x.is_null()) return std::optional<double>();
      auto d = json::read_f64(x, ctx);
      if (!d) return fail(d.error());
      return std::optional<double>(*d);
    };
    const std::vector<FieldSpec> fields = {
        field("model", true, op.model, model),         field("offset", true, op.offset, f64),
        field("seconds", false, op.seconds, optional_f64), field("strength", true, op.strength, f64),
        field("directory", true, op.directory, path),
    };
    if (auto ok = json::read_object_fields(members, ctx, fields); !ok) return fail(ok.error());
    return op;
  }
  GuidedRenderOperation op;
  const std::vector<FieldSpec> fields = {
      field("model", true, op.model, model),
      field("offset", true, op.offset, f64),
      field("seconds", true, op.seconds, f64),
      field("strength", true, op.strength, f64),
      field("prompt", true, op.prompt, [&ctx](const Value& x) { return json::read_string(x, ctx); }),
      field("seed", true, op.seed, [&ctx](const Value& x) { return json::read_u64(x, ctx); }),
      field("directory", true, op.directory, path),
  };
  if (auto ok = json::read_object_fields(members, ctx, fields); !ok) return fail(ok.error());
  return op;
}

// Reads the operation from the members set aside while the request was read. Its
// refusals are placed at the end of the request object.
Result<TrackOperation> read_track_operation(const std::vector<const json::Member*>& buffered,
                                            const ReadContext& ctx) {
  std::optional<size_t> variant;
  Value rest = Value::object();
  // Every buffered member except "operation" is copied into a fresh object, so a variant's members
  // can be read as one object.
  for (const json::Member* m : buffered) {
    if (m->key != "operation") {
      rest.members().push_back(*m);
      continue;
    }
    // A second "operation" is refused even when the first was valid; a bad first value has already
    // failed above, so that error is reported instead.
    if (variant) return fail(ctx.error_at("duplicate field `operation`", m->key_end));
    auto v = read_variant(m->value, ctx);
    if (!v) return fail(v.error());
    variant = *v;
  }
  if (!variant) return fail(ctx.error_at("missing field `operation`", json::Position{}));
  switch (*variant) {
    case 0: return TempoOperation{};
    case 1: return AnalyzeOperation{};
    case 2: return MatchOperation{};
    // Tempo, analyze and match carry no members, so for them the members collected in rest are
    // never read.
    default: return read_variant_members(*variant, rest, ctx);
  }
}

Result<TrackRequest> read_request(const Value& v, const ReadContext& ctx) {
  if (!v.is_object()) return fail(json::invalid_type(v, ctx, "struct TrackRequest"));
  TrackRequest r;
  const std::array<FieldSpec, 4> fields = {
      field("schema", true, r.schema, [&ctx](const Value& x) { return json::read_string(x, ctx); }),
      field("request_id", true, r.request_id, [&ctx](const Value& x) { return json::read_u64(x, ctx); }),
      field("source", true, r.source, [&ctx](const Value& x) { return json::read_path(x, ctx); }),
      field("guide", false, r.guide, [&ctx](const Value& x) { return read_guide_field(x, ctx); }),
  };
  // seen[k] marks fields[k] as already read, so a repeated key is refused at its second
  // occurrence.
  std::array<bool, 4> seen{};
  std::vector<const json::Member*> buffered;
  const auto& members = v.members();
  for (size_t i = 0; i < members.size(); ++i) {
    const json::Member& m = members[i];
    size_t k = 0;
    while (k < fields.size() && fields[k].key != m.key) ++k;
    if (k == fields.size()) {
      // Pointers into v's members are kept, so v must outlive buffered; read_track_operation uses
      // them before this function returns.
      buffered.push_back(&m);
      continue;
    }
    if (seen[k]) return fail(ctx.error_at("duplicate field `" + m.key + "`", m.key_end));
    seen[k] = true;
    // Fields are read as they appear, so when two members are bad the one earlier in the text is
    // reported.
    if (auto ok = fields[k].read(m.value); !ok) return fail(ok.error());
  }
  // Only the first three fields are required; this loop bound depends on guide being the last,
  // optional entry.
  for (size_t k = 0; k < 3; ++k)
    if (!seen[k]) return fail(ctx.error_at("missing field `" + std::string(fields[k].key) + "`", v));
  ReadContext at_end = ctx;
  // Errors from the operation and its members, including a missing operation, then point at the
  // end of the request object rather than at any one member.
  at_end.fixed = v.end();
  auto operation = read_track_operation(buffered, at_end);
  if (!operation) return fail(operation.error());
  r.operation = std::move(*operation);
  return r;
}

// Decodes one code point of UTF-8 at `i`; a byte that starts no valid sequence counts as
// a character of its own.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone: 0xC3 gives 2, 0xE2 gives 3, and a continuation byte
  // (0x80 to 0xBF) gives 1.
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A stray byte, or a sequence cut off by the end of s, advances one byte; a non-ASCII one
  // becomes U+FFFD.
  if (n == 1 || i + n > s.size()) {
    ++i;
    return c < 0x80 ? c : 0xFFFD;
  }
  // This keeps the lead byte's payload bits. For C3 A9: 0xC3 & 0x1F = 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9. Continuation bytes are not checked; only their low six bits are used.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  // These are the code points with Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when something is left after trimming white space from both ends.
bool has_text(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!is_unicode_white_space(next_code_point(s, i))) return true;
  return false;
}

// NaN and infinities fail; -0.0 passes because it is not less than 0.
bool offset_ok(double offset) { return std::isfinite(offset) && !(offset < 0); }
// Strength must lie in [0.01, 1.0], so 0.005 fails.
bool strength_ok(double strength) { return std::isfinite(strength) && strength >= 0.01 && strength <= 1.0; }
// NaN fails both comparisons and infinity fails the upper one; 120 passes, while 120.5 does not.
bool seconds_ok(double seconds) { return seconds > 0 && seconds <= 120.0; }

std::unexpected<TrackError> refuse(std::string sentence) {
  return std::unexpected(TrackError{TrackErrorCode::InvalidRequest, std::move(sentence)});
}

}  // namespace

std::string_view track_operation_name(const TrackOperation& operation) {
  return kOperationNames[operation.index()];
}

Result<TrackRequest> read_track_request(std::string_view text) {
  auto v = json::parse_record_text(text);
  if (!v) return fail(v.error());
  return read_request(*v, json::kText);
}

Result<TrackRequest> track_request_from_value(const json::Value& value) { return read_request(value, json::kParsed); }

TrackRequest new_track_request(uint64_t request_id, std::filesystem::path source, TrackOperation operation) {
  // The guide is left empty, so the result passes the guide check in validate_track_request for
  // any operation.
  return TrackRequest{std::string(kTrackServiceSchema), request_id, std::move(source), std::nullopt,
                      std::move(operation)};
}

std::expected<void, TrackError> validate_track_request(const TrackRequest& r) {
  // The checks run in order and the first failure decides the sentence: a wrong schema or empty
  // source gives the audio-file sentence even when the operation's values are also out of range.
  if (r.schema != kTrackServiceSchema || r.source.empty()) return refuse("Choose an audio file.");
  // A saved guide is allowed only with guided_render.
  if (r.guide && !std::holds_alternative<GuidedRenderOperation>(r.operation))
    return refuse("Choose a track rendering action for this saved guide.");
  const std::string check_part = "Check the selected part of the track and try again.";
  // Tempo, analyze and match have no values to range-check and pass once the two checks above do.
  if (const auto* e = std::get_if<EncodeGuideOperation>(&r.operation)) {
    bool ok = offset_ok(e->offset) && strength_ok(e->strength) && !e->directory.empty() &&
              (!e->seconds || seconds_ok(*e->seconds));
    if (!ok) return refuse(check_part);
  }
  if (const auto* g = std::get_if<GuidedRenderOperation>(&r.operation)) {
    bool ok = offset_ok(g->offset) && strength_ok(g->strength) && !g->directory.empty() && seconds_ok(g->seconds) &&
              has_text(g->prompt);
    if (!ok) return refuse(check_part);
  }
  return {};
}

}  // namespace tamberlin
