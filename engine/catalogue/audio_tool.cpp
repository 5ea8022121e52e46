#include "engine/catalogue/audio_tool.h"

#include "engine/catalogue/digest.h"

namespace tamberlin {
namespace {

json::Value audio_tool_pack_value(const AudioToolPack& pack) {
  json::Value v = json::Value::object();
  v.push_member("kind", audio_tool_kind_value(pack.kind));
  json::Value files = json::Value::array();
  for (const PackFile& file : pack.files) files.push(pack_file_to_value(file));
  v.push_member("files", std::move(files));
  return v;
}

}  // namespace

AudioToolKind encoder_tool(ModelKind model) {
  return model == ModelKind::Medium ? AudioToolKind::EncoderMedium : AudioToolKind::EncoderSmallMusic;
}

Result<AudioToolPack> audio_tool_files(const Catalogue& catalogue, AudioToolKind kind) {
  const auto& files = catalogue.tool_files[size_t(kind)];
  if (!files) return fail("Full encoder derivation is not verified yet");
  return AudioToolPack{kind, *files};
}

Result<AudioToolPack> audio_tool_pack_files(const Catalogue& catalogue, AudioToolKind kind) {
  return audio_tool_files(catalogue, kind);
}

json::Value audio_tool_kind_value(AudioToolKind kind) {
  json::Value v = json::Value::object();
  if (kind == AudioToolKind::MusicCoCa) {
    v.push_member("tool", json::Value::string("musiccoca"));
  } else {
    v.push_member("tool", json::Value::string("encoder"));
    put_pack_model_kind(v, kind == AudioToolKind::EncoderMedium ? ModelKind::Medium : ModelKind::SmallMusic);
  }
  return v;
}

std::string write_audio_tool_kind(AudioToolKind kind) { return json::to_compact(audio_tool_kind_value(kind)); }

std::string write_audio_tool_pack(const AudioToolPack& pack) { return json::to_compact(audio_tool_pack_value(pack)); }

Result<std::string> audio_tool_install_record(const AudioToolPack& pack) { return write_audio_tool_pack(pack); }

std::string audio_tool_identity(const AudioToolPack& pack) {
  return sha256_hex(write_audio_tool_pack(pack)).substr(0, 16);
}

}  // namespace tamberlin
