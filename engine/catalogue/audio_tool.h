// Track-tool packs: the pinned file sets of the guide encoders and the MusicCoCa
// listening files, their ".installed.json" records and their identities.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// The encoder pack of a music model.
AudioToolKind encoder_tool(ModelKind model);

// The file set of a pack as listed (its record and identity are made from it); the medium
// encoder is refused.
Result<AudioToolPack> audio_tool_files(const Catalogue& catalogue, AudioToolKind kind);
// The same files as they stand in the pack folder on this platform: each mapped by the
// catalogue's platform rules (one without a counterpart is left out). A file that stands
// for the engine's own copy is pinned to that copy's size and SHA-256 and has no download
// address. Fails when an engine copy cannot be read or a mapped file has no pins.
Result<AudioToolPack> audio_tool_pack_files(const Catalogue& catalogue, AudioToolKind kind);
// The engine's own copy that a file of `audio_tool_pack_files` is made from, or nothing for a
// downloaded file.
std::optional<std::filesystem::path> audio_tool_engine_copy(const Catalogue& catalogue, AudioToolKind kind,
                                                            std::string_view path);

// {"tool":"musiccoca"} or {"tool":"encoder","model":...}.
json::Value audio_tool_kind_value(AudioToolKind kind);
std::string write_audio_tool_kind(AudioToolKind kind);
// The compact {"kind":...,"files":[...]} text: the pack's ".installed.json".
std::string write_audio_tool_pack(const AudioToolPack& pack);
Result<std::string> audio_tool_install_record(const AudioToolPack& pack);
// The first 16 hexadecimal characters of the SHA-256 of the pack's record.
std::string audio_tool_identity(const AudioToolPack& pack);

}  // namespace tamberlin
