/*
 * Tests where pack files are looked for and when an installed pack counts as present.
 * music_files_root picks a data folder from LOCALAPPDATA, then XDG_DATA_HOME, then HOME.
 * Installation writes a small-music pack and a MusicCoCa tool pack under a scratch root, and the
 * finders are then run on intact and damaged copies of it. The last test checks that paths through
 * a symlinked folder are refused, both when checked and when folders are created.
 */
#include "engine/catalogue/music_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "engine/catalogue/audio_tool.h"
#include "support/catalogue_fixture.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::descriptor_entry;
using testing::descriptor_with;
using testing::pin_of;
using testing::ScratchDir;
using testing::write_file;

// Sets or unsets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  // The old value is saved before the new one is applied, so the destructor can put it back even
  // when the variable was unset before.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  // Restores in reverse order, so a name set twice in one scope ends at the value it had before
  // the first set.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  // nullopt unsets the variable rather than setting it empty; the two differ, since an empty
  // LOCALAPPDATA is itself a case below.
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Names are kept as raw pointers; every caller here passes a string literal, which outlives the
  // object.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Rows show the order and the rules: LOCALAPPDATA wins and loses a trailing slash, an empty
// LOCALAPPDATA or a relative XDG_DATA_HOME is skipped, HOME gets .local/share appended, and with
// all three unset the error names LOCALAPPDATA.
TEST(MusicFilesRoot, DataFolderChoice) {
  using Opt = std::optional<std::string>;
  struct Row {
    Opt local_app_data, xdg_data_home, home;
    std::string expected;
  } rows[] = {
      {"/x/AppData", "/xdg", "/home/u", "/x/AppData/Tamberlin/MusicFiles"},
      {"/x/AppData/", std::nullopt, std::nullopt, "/x/AppData/Tamberlin/MusicFiles"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/Tamberlin/MusicFiles"},
      {"", "relative/data", "/home/u", "/home/u/.local/share/Tamberlin/MusicFiles"},
      {std::nullopt, std::nullopt, std::nullopt, "LOCALAPPDATA unavailable"},
  };
  // A fresh ScopedEnv per row restores all three variables before the next row and after the test.
  for (const Row& row : rows) {
    ScopedEnv env;
    env.set("LOCALAPPDATA", row.local_app_data);
    env.set("XDG_DATA_HOME", row.xdg_data_home);
    env.set("HOME", row.home);
    auto root = music_files_root();
    // Compares the path on success and the error text on failure against the same column.
    EXPECT_EQ(root ? root->string() : root.error().to_string(), row.expected);
  }
}

TEST(MusicFilesLayout, NamesOfPackFolders) {
  EXPECT_EQ(kInstallLockFileName, ".install.lock");
  EXPECT_EQ(music_pack_folder_name(ModelKind::SmallMusic), "windows-small-music");
  EXPECT_EQ(music_pack_folder_name(ModelKind::Medium), "windows-medium");
  EXPECT_EQ(audio_tool_folder_name(AudioToolKind::EncoderSmallMusic), "windows-encoder-small-music");
  EXPECT_EQ(audio_tool_folder_name(AudioToolKind::EncoderMedium), "windows-encoder-medium");
  EXPECT_EQ(audio_tool_folder_name(AudioToolKind::MusicCoCa), "windows-musiccoca");
  // A staging folder is the pack folder name and identity joined by a dash, hidden with a leading
  // dot and ending in .partial.
  EXPECT_EQ(pack_staging_folder_name("windows-medium", "winhybrid_578516e76a42e930"),
            ".windows-medium-winhybrid_578516e76a42e930.partial");
}

// A catalogue of tiny files and an installation of its packs laid out as the installer
// lays them out.
struct Installation {
  // Only t5.onnx and dit.onnx are written into the music folder; runtime/onnxruntime.dll, also in
  // the first descriptor, is never written there, yet the pack is still found.
  Installation() {
    catalogue.descriptors = {descriptor_with(descriptor_entry("runtime/onnxruntime.dll", "rt", false) +
                                             descriptor_entry("models/t5.onnx", "t5 bytes", false) +
                                             descriptor_entry("models/dit.onnx", "dit bytes!", true)),
                             descriptor_with(descriptor_entry("models/m.onnx", "m", true))};
    catalogue.download_lists[0] = {pin_of("source.onnx", "src", "https://example.test/source.onnx")};
    catalogue.tool_files = {std::vector<PackFile>{pin_of("encoder.onnx", "enc", "https://example.test/e")},
                            std::nullopt,
                            std::vector<PackFile>{pin_of("a.tflite", "aa", "https://example.test/a"),
                                                  pin_of("libLiteRt.so", "lib", "https://example.test/l")}};
    // The music pack folder is named by pipeline_identity, so the finder only matches a folder
    // whose identity agrees with the catalogue it is given.
    music = root.path() / "windows-small-music" / pipeline_identity(catalogue, ModelKind::SmallMusic);
    write_file(music / "t5.onnx", "t5 bytes");
    write_file(music / "dit.onnx", "dit bytes!");
    // The receipt must equal installation_receipt's output byte for byte; even an added final line
    // feed makes the pack not found.
    write_file(music / ".installed.json", receipt());
    AudioToolPack coca = *audio_tool_files(catalogue, AudioToolKind::MusicCoCa);
    // The tool folder is named by audio_tool_identity of the same pack that write_audio_tool_pack
    // turns into its receipt.
    tool = root.path() / "windows-musiccoca" / audio_tool_identity(coca);
    write_file(tool / "a.tflite", "aa");
    write_file(tool / "libLiteRt.so", "lib");
    write_file(tool / ".installed.json", write_audio_tool_pack(coca));
  }
  std::string receipt() const {
    // Builds the receipt from the catalogue alone, so tests can rewrite it after damaging other
    // files.
    return *installation_receipt(catalogue, model_download_list(catalogue, ModelKind::SmallMusic));
  }
  std::optional<fs::path> found_music() const {
    return find_installed_music_model(catalogue, root.path(), ModelKind::SmallMusic);
  }
  std::optional<fs::path> found_tool() const {
    return find_installed_audio_tool(catalogue, root.path(), AudioToolKind::MusicCoCa);
  }

  Catalogue catalogue;
  ScratchDir root;
  fs::path music;
  fs::path tool;
};

TEST(InstalledPacks, CompleteInstallationsAreFound) {
  Installation in;
  EXPECT_EQ(in.found_music(), in.music);
  EXPECT_EQ(in.found_tool(), in.tool);
  // Content is not hashed here: right size, wrong bytes still counts as installed.
  write_file(in.music / "t5.onnx", "T5 BYTES");
  EXPECT_EQ(in.found_music(), in.music);
  // No Medium pack or encoder packs are on disk, so each of these lookups finds nothing.
  EXPECT_FALSE(find_installed_music_model(in.catalogue, in.root.path(), ModelKind::Medium));
  EXPECT_FALSE(find_installed_audio_tool(in.catalogue, in.root.path(), AudioToolKind::EncoderMedium));
  EXPECT_FALSE(find_installed_audio_tool(in.catalogue, in.root.path(), AudioToolKind::EncoderSmallMusic));
  // The same folders are not found when the lookup uses builtin_catalogue(): what counts as
  // installed depends on the catalogue passed in.
  EXPECT_FALSE(find_installed_music_model(builtin_catalogue(), in.root.path(), ModelKind::SmallMusic));
}

TEST(InstalledPacks, DamagedInstallationsAreNotFound) {
  struct Row {
    const char* name;
    std::function<void(Installation&)> damage;
  } rows[] = {
      {"receipt with a final line feed", [](Installation& in) { write_file(in.music / ".installed.json", in.receipt() + "\n"); }},
      {"receipt missing", [](Installation& in) { fs::remove(in.music / ".installed.json"); }},
      {"receipt is a fifo",
       [](Installation& in) {
         fs::remove(in.music / ".installed.json");
         // Replaces the receipt with a named pipe of the same name, so only the file type differs.
         ASSERT_EQ(::mkfifo((in.music / ".installed.json").c_str(), 0600), 0);
       }},
      {"pack folder is a link to a good installation",
       [](Installation& in) {
         // The folder is moved away and a symlink put in its place; the files behind the link are
         // intact, but the pack is still refused.
         fs::rename(in.music, in.root.path() / "elsewhere");
         fs::create_directory_symlink(in.root.path() / "elsewhere", in.music);
       }},
      {"file is a link to the right file",
       [](Installation& in) {
         fs::rename(in.music / "dit.onnx", in.root.path() / "dit.onnx");
         fs::create_symlink(in.root.path() / "dit.onnx", in.music / "dit.onnx");
       }},
      {"file is a folder",
       [](Installation& in) {
         fs::remove(in.music / "dit.onnx");
         fs::create_directory(in.music / "dit.onnx");
       }},
      {"file has the wrong size", [](Installation& in) { write_file(in.music / "dit.onnx", "dit bytes"); }},
      {"file missing", [](Installation& in) { fs::remove(in.music / "t5.onnx"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Installation in;
    // Checks the fresh installation is found first, so a miss afterwards is due to that row's
    // damage alone.
    ASSERT_TRUE(in.found_music());
    row.damage(in);
    EXPECT_FALSE(in.found_music());
  }
  Installation in;
  // A tool pack missing any one of its files is not found either.
  fs::remove(in.tool / "libLiteRt.so");
  EXPECT_FALSE(in.found_tool());
}

TEST(LinkedPaths, RejectLinkedPathAndCreateUnlinkedDir) {
  ScratchDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "junction");
  // A path that does not exist passes the check, as does a real folder; only a link is refused,
  // and the error names it.
  EXPECT_TRUE(reject_linked_path(dir / "absent"));
  EXPECT_TRUE(reject_linked_path(dir / "real"));
  auto linked = reject_linked_path(dir / "junction");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "Linked model path rejected: " + (dir / "junction").string());

  // A link anywhere on the way is refused by its own path, and nothing is created through it in
  // the real folder it points to.
  auto below = create_unlinked_dir(dir / "junction" / "a" / "b");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().to_string(), "Linked model path rejected: " + (dir / "junction").string());
  EXPECT_FALSE(fs::exists(dir / "real" / "a"));

  // A trailing slash is accepted, and an existing folder counts as success.
  ASSERT_TRUE(create_unlinked_dir(dir / "real" / "a" / "b/"));
  EXPECT_TRUE(fs::is_directory(dir / "real" / "a" / "b"));
  ASSERT_TRUE(create_unlinked_dir(dir / "real"));

  write_file(dir / "plain", "x");
  // A plain file on the way gives the system's own error text, not the linked-path message.
  auto onto_file = create_unlinked_dir(dir / "plain" / "sub");
  ASSERT_FALSE(onto_file);
  EXPECT_EQ(onto_file.error().to_string(), "Not a directory");
}

}  // namespace
}  // namespace tamberlin
