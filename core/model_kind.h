// Which of the two music models a request, record or pack is about, with the one JSON
// form every record writes ("small-music" or "medium") and the forms every reader accepts.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record_reader.h"

namespace tamberlin {

enum class ModelKind : uint8_t {
  SmallMusic = 0,
  Medium = 1,
};

// "small-music" or "medium".
std::string_view model_kind_name(ModelKind kind);

// The kind whose name is exactly `name`; else "unknown variant `{name}`, expected
// `small-music` or `medium`".
Result<ModelKind> model_kind_from_name(std::string_view name);

// The JSON string of the kind's name; the only form ever written.
json::Value model_kind_value(ModelKind kind);

// Reads a whole JSON text holding one model: a name string, or an object whose single
// member is a name with the value null. Errors carry their position.
Result<ModelKind> parse_model_kind(std::string_view text);

// Reads an already parsed value: a name string or a single-member object {name: null}.
Result<ModelKind> read_model_kind(const json::Value& value);

// The "model" member of a record being read with `ctx`. `buffered` gives the rules of a
// member that was set aside and read afterwards (a track operation's model): those of a
// parsed value, with an empty object also accepted as the single member's value.
Result<ModelKind> read_model_kind_member(const json::Value& value, const json::ReadContext& ctx,
                                         bool buffered = false);

}  // namespace tamberlin
