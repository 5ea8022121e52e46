// The track-tool packs: the guide encoder of one music model, or the MusicCoCa listening
// files; written {"tool":"musiccoca"} or {"tool":"encoder","model":...}.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/json.h"
#include "core/model_kind.h"

namespace tamberlin {

enum class AudioToolKind : uint8_t {
  SmallMusicEncoder = 0,
  MediumEncoder = 1,
  MusicCoCa = 2,
};

// The kind's compact JSON text appended to `out`.
void write_audio_tool_kind(AudioToolKind kind, std::string& out);
// The kind as a JSON object with the same members.
json::Value audio_tool_kind_value(AudioToolKind kind);

}  // namespace tamberlin
