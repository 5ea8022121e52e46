/*
 * Builds the JSON form of a track-tool kind: MusicCoCa gets only a "tool" member, while each
 * encoder kind gets "tool":"encoder" plus a model, Medium for MediumEncoder and SmallMusic
 * otherwise.
 */
#include "core/audio_tool_kind.h"

namespace tamberlin {

json::Value audio_tool_kind_value(AudioToolKind kind) {
  json::Value v = json::Value::object();
  if (kind == AudioToolKind::MusicCoCa) {
    v.push_member("tool", json::Value::string("musiccoca"));
    return v;
  }
  v.push_member("tool", json::Value::string("encoder"));
  v.push_member("model", model_kind_value(kind == AudioToolKind::MediumEncoder ? ModelKind::Medium
                                                                               : ModelKind::SmallMusic));
  return v;
}

void write_audio_tool_kind(AudioToolKind kind, std::string& out) { out += json::to_compact(audio_tool_kind_value(kind)); }

}  // namespace tamberlin
