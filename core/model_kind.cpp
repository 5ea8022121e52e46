/*
 * Converts the two model kinds to and from their names, and reads a kind from JSON as a name
 * string or as an object with one member whose key is the name. read_model_kind_member picks the
 * object rules from the read context. Values streamed from JSON text get the stricter text syntax,
 * while parsed or buffered values are checked as a single-key map.
 */
#include "core/model_kind.h"

#include <string>

namespace tamberlin {

namespace {

constexpr std::string_view kExpectedKinds = "`small-music` or `medium`";

// Looks the name up and, on failure, re-reports the lookup message at `where` (the end of the key
// or string), so the error carries a position.
Result<ModelKind> name_at(std::string_view name, const json::ReadContext& ctx, json::Position where) {
  auto kind = model_kind_from_name(name);
  if (!kind) return fail(ctx.error_at(kind.error().message(), where));
  return kind;
}

// The object form from JSON text, where anything but {name: null} breaks the syntax the
// reader expects.
Result<ModelKind> read_text_object(const json::Value& v, const json::ReadContext& ctx) {
  const auto& members = v.members();
  // The checks run in this order: {} fails here, a bad key fails before its value is looked at,
  // and {"medium":null,"x":1} fails at the first member's value because no second member was
  // expected.
  if (members.empty()) return fail(ctx.error_at("expected value", v));
  auto kind = name_at(members[0].key, ctx, members[0].key_end);
  if (!kind) return kind;
  if (!members[0].value.is_null()) return fail(json::invalid_type(members[0].value, ctx, "unit"));
  if (members.size() > 1) return fail(ctx.error_at("expected value", members[0].value));
  return kind;
}

Result<ModelKind> read_value_object(const json::Value& v, const json::ReadContext& ctx, bool allow_empty_object) {
  const auto& members = v.members();
  if (members.size() != 1) return fail(ctx.error_at("invalid value: map, expected map with a single key", v));
  auto kind = name_at(members[0].key, ctx, members[0].key_end);
  if (!kind) return kind;
  const json::Value& unit = members[0].value;
  bool empty_object = unit.is_object() && unit.members().empty();
  // A null value is always accepted; an empty object {} is accepted only when the caller buffered
  // the member.
  if (!unit.is_null() && !(allow_empty_object && empty_object)) return fail(json::invalid_type(unit, ctx, "unit"));
  return kind;
}

}  // namespace

std::string_view model_kind_name(ModelKind kind) {
  // Any value other than Medium is named small-music.
  return kind == ModelKind::Medium ? "medium" : "small-music";
}

Result<ModelKind> model_kind_from_name(std::string_view name) {
  if (name == "small-music") return ModelKind::SmallMusic;
  if (name == "medium") return ModelKind::Medium;
  return fail("unknown variant `" + std::string(name) + "`, expected " + std::string(kExpectedKinds));
}

json::Value model_kind_value(ModelKind kind) { return json::Value::string(std::string(model_kind_name(kind))); }

Result<ModelKind> parse_model_kind(std::string_view text) {
  auto v = json::parse_record_text(text);
  if (!v) return fail(v.error());
  return read_model_kind_member(*v, json::kText);
}

Result<ModelKind> read_model_kind(const json::Value& value) { return read_model_kind_member(value, json::kParsed); }

Result<ModelKind> read_model_kind_member(const json::Value& v, const json::ReadContext& ctx, bool buffered) {
  if (v.is_string()) return name_at(v.text(), ctx, v.end());
  // Only text read straight from JSON text, and not set aside first, uses the text-object rules; a
  // string is accepted in every context.
  bool streamed_text = ctx.from_text() && !buffered;
  if (streamed_text) {
    if (v.is_object()) return read_text_object(v, ctx);
    return fail(ctx.error_at("expected value", v));
  }
  if (v.is_object()) return read_value_object(v, ctx, buffered);
  return fail(json::invalid_type(v, ctx, "string or map"));
}

}  // namespace tamberlin
