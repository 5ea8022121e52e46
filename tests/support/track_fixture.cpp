/*
 * Prepares listening-test state: track_fixture and track_expectations locate and parse the
 * generated track files, and make_listening_fixture takes the built-in catalogue, points its
 * LiteRT library rule at the build's copy, pins the MusicCoCa pack to the model files of the
 * LiteRT fixture folder and writes the catalogue file. With install, it then copies each listed
 * file into the pack folder, writes the installation record last and checks that the pack is
 * found.
 */
#include "tests/support/track_fixture.h"

#include <gtest/gtest.h>

#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/installer.h"
#include "engine/catalogue/music_files.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/files.h"

namespace tamberlin::testing {

namespace fs = std::filesystem;

namespace {

fs::path stand_in_models() { return fs::path(TAMBERLIN_LITERT_FIXTURE_DIR) / "musiccoca"; }

}  // namespace

fs::path track_fixture(const std::string& name) { return fs::path(TAMBERLIN_TRACK_FIXTURE_DIR) / name; }

const json::Value& track_expectations() {
  // Parsed once per process; a parse failure records a non-fatal test failure and leaves an empty
  // object.
  static const json::Value expected = [] {
    auto parsed = json::parse(read_file_bytes(track_fixture("expected.json")));
    EXPECT_TRUE(parsed.has_value()) << "expected.json";
    return parsed ? *parsed : json::Value::object();
  }();
  return expected;
}

ListeningFixture make_listening_fixture(const fs::path& root, bool install) {
  ListeningFixture f;
  fs::remove_all(root);
  fs::create_directories(root);
  f.data = root / "data";
  fs::create_directories(f.data);

  // As in the built-in catalogue, the pack lists the Windows library, which our own LiteRT
  // layer stands for here: the build's copy, in place of the engine's.
  f.catalogue = builtin_catalogue();
  for (PlatformFileRule& rule : f.catalogue.platform_files)
    if (rule.listed_path == "libLiteRt.dll") rule.engine_copy = TAMBERLIN_LITERT_LIBRARY_FILE;
  std::vector<PackFile> listed;
  for (const char* name : {"audio_preprocessor.tflite", "music_encoder.tflite"})
    listed.push_back(pin_of(name, read_file_bytes(stand_in_models() / name), "http://127.0.0.1:9/" + std::string(name)));
  // The library is pinned by the bytes of this text, not by a library file.
  listed.push_back(pin_of("libLiteRt.dll", "the Windows library", "http://127.0.0.1:9/libLiteRt.dll"));
  f.catalogue.tool_files[size_t(AudioToolKind::MusicCoCa)] = listed;
  f.catalogue_env = write_catalogue_file(f.catalogue, root / "catalogue.json");

  Result<AudioToolPack> pack = audio_tool_files(f.catalogue, AudioToolKind::MusicCoCa);
  Result<AudioToolPack> here = audio_tool_pack_files(f.catalogue, AudioToolKind::MusicCoCa);
  Result<std::string> record = pack ? audio_tool_install_record(*pack) : Result<std::string>(fail("no pack"));
  EXPECT_TRUE(pack && here && record);
  // On any failure the fixture comes back with an empty pack path.
  if (!pack || !here || !record) return f;
  f.pack = audio_tool_pack_dir(f.data / "Tamberlin/MusicFiles", *pack);
  if (!install) return f;
  fs::create_directories(f.pack);
  for (const PackFile& file : here->files) {
    // Files with an engine copy, here the LiteRT library, come from that copy; the rest come from
    // the fixture model folder.
    std::optional<fs::path> copy = audio_tool_engine_copy(f.catalogue, AudioToolKind::MusicCoCa, file.path);
    fs::path source = copy ? *copy : stand_in_models() / file.path;
    // Copies, not links: the verifier refuses links, and tests beside this one must not see
    // the file times change.
    fs::copy_file(source, f.pack / file.path);
  }
  // The record is written only after every file is in place.
  write_file(f.pack / std::string(kInstalledRecordName), *record);
  EXPECT_TRUE(find_installed_audio_tool(f.catalogue, f.data / "Tamberlin/MusicFiles", AudioToolKind::MusicCoCa));
  let_file_times_settle();
  return f;
}

}  // namespace tamberlin::testing
