/*
 * Builds the track-tool packs' file lists from the catalogue and turns them into compact JSON
 * records and short identities. audio_tool_files reads the list stored for a kind.
 * audio_tool_pack_files maps each listed file through platform_file. For a file backed by the
 * engine's own copy, it takes the size and digest of that copy as found on disk. The compact text
 * from write_audio_tool_pack is the install record, and its hash gives the identity, so changing
 * any file, pin or file order changes both.
 */
#include "engine/catalogue/audio_tool.h"

#include "engine/catalogue/bundle_files.h"
#include "engine/catalogue/digest.h"
#include "platform/dynamic_library.h"
#include "platform/held_file.h"

namespace tamberlin {
namespace {

// Members go in the order kind, then files; this fixes the record text and therefore the identity
// hashed from it.
json::Value audio_tool_pack_value(const AudioToolPack& pack) {
  json::Value v = json::Value::object();
  v.push_member("kind", audio_tool_kind_value(pack.kind));
  json::Value files = json::Value::array();
  for (const PackFile& file : pack.files) files.push(pack_file_to_value(file));
  v.push_member("files", std::move(files));
  return v;
}

// An engine copy named relative to the folder of the running executable, or absolute.
std::filesystem::path engine_copy_location(const std::string& engine_copy) {
  std::filesystem::path path(engine_copy);
  if (path.is_absolute()) return path;
  return std::filesystem::path(executable_folder()) / path;
}

}  // namespace

// Any model kind other than Medium gets the small-music encoder.
AudioToolKind encoder_tool(ModelKind model) {
  return model == ModelKind::Medium ? AudioToolKind::EncoderMedium : AudioToolKind::EncoderSmallMusic;
}

Result<AudioToolPack> audio_tool_files(const Catalogue& catalogue, AudioToolKind kind) {
  // The catalogue's lists are indexed by the kind's numeric value; an empty optional means no list
  // is held for that kind.
  const auto& files = catalogue.tool_files[size_t(kind)];
  if (!files) return fail("Full encoder derivation is not verified yet");
  return AudioToolPack{kind, *files};
}

Result<AudioToolPack> audio_tool_pack_files(const Catalogue& catalogue, AudioToolKind kind) {
  Result<AudioToolPack> listed = audio_tool_files(catalogue, kind);
  if (!listed) return listed;
  // The pack starts empty, so listed files without a platform counterpart simply drop out.
  AudioToolPack pack{kind, {}};
  for (const PackFile& file : listed->files) {
    std::optional<PlatformFile> here = platform_file(catalogue, file.path, file.bytes, file.sha256);
    if (!here) continue;
    if (!here->engine_copy.empty()) {
      const std::filesystem::path source = engine_copy_location(here->engine_copy);
      // The size and digest come from the copy on disk rather than the catalogue's pins, and the
      // whole copy is read again on each call.
      Result<FileIdentity> id = identity_at(source, true);
      if (!id || id->type != FileType::Regular) return fail("Engine copy of " + here->path + " unavailable: " + source.string());
      Result<std::string> digest = sha256_file_hex(source);
      if (!digest) return fail(Error(digest.error()).context("Engine copy of " + here->path + " unavailable"));
      pack.files.push_back(new_pack_file(here->path, id->size, *digest, ""));
    } else if (!here->pinned) {
      return fail("No pins for " + here->path);
    } else {
      // The download address comes from the listed file, while the size and digest come from the
      // platform mapping.
      pack.files.push_back(new_pack_file(here->path, here->bytes, here->sha256, file.url));
    }
  }
  return pack;
}

std::optional<std::filesystem::path> audio_tool_engine_copy(const Catalogue& catalogue, AudioToolKind kind,
                                                            std::string_view path) {
  Result<AudioToolPack> listed = audio_tool_files(catalogue, kind);
  if (!listed) return std::nullopt;
  for (const PackFile& file : listed->files) {
    std::optional<PlatformFile> here = platform_file(catalogue, file.path, file.bytes, file.sha256);
    // The match is on the mapped path, not the listed one.
    if (here && here->path == path && !here->engine_copy.empty()) return engine_copy_location(here->engine_copy);
  }
  return std::nullopt;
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
  // Of the 64 hexadecimal characters of the digest, only the first 16 are kept.
  return sha256_hex(write_audio_tool_pack(pack)).substr(0, 16);
}

}  // namespace tamberlin
