/*
 * Runs the tool and music pack installers against a local HTTP server and temporary folders,
 * checking the files they stage, the folder they publish, the progress lines they write and how
 * they fail. The Install fixture serves two pinned files, builds a catalogue around them and
 * collects every JSON progress line through the throttle's write_line, so tests compare states as
 * "state completed_bytes file". Each test changes one thing, such as what is served, what is
 * already staged, the free-space probe, the rename hook, the lock file or the cancel flag, then
 * calls the installer and checks its result, the files on disk and the server's requests.
 */
#include "engine/catalogue/installer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/json/json.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/digest.h"
#include "engine/catalogue/music_files.h"
#include "platform/file_lock.h"
#include "platform/noreplace_rename.h"
#include "support/catalogue_fixture.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;
using testing::test_temp_dir;

std::string read_all(const fs::path& path) { return testing::read_file_bytes(path); }
void write_all(const fs::path& path, const std::string& bytes) { testing::write_file(path, bytes); }



// Two files served by path; the tests change what the server holds.
struct Files {
  // Pinned contents of 3006 and 1506 bytes, 4512 in total, the figure that appears in the progress
  // states once everything is counted.
  std::map<std::string, std::shared_ptr<const std::string>> by_path{
      {"/a.tflite", std::make_shared<const std::string>(std::string(3000, 'a') + "tail-a")},
      {"/b.bin", std::make_shared<const std::string>(std::string(1500, 'b') + "tail-b")},
  };
  // Starts as a copy of the pinned files; tests replace entries here to serve bytes that differ
  // from what the catalogue pins.
  std::map<std::string, std::shared_ptr<const std::string>> served = by_path;
};

struct Install {
  Files files;
  // The ETag is the served size in quotes, so b's is "1506", the value the resumed-install test
  // stores in its resume record.
  std::function<HttpTestResponse(const HttpTestRequest&, size_t)> respond = [this](const HttpTestRequest& r, size_t) {
    return testing::serve_file(r, files.served.at(r.target), "\"" + std::to_string(files.served.at(r.target)->size()) + "\"");
  };
  // The server's handler calls through respond, so a test can replace respond after construction;
  // files and respond are declared first, so both exist before the server is built.
  HttpTestServer server{[this](const HttpTestRequest& r, size_t i) { return respond(r, i); }};
  fs::path root = test_temp_dir("root");
  Catalogue catalogue;
  InstallerContext context;
  CancelFlag cancel;
  ProgressThrottle throttle;
  std::vector<std::string> lines;

  Install() {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    std::vector<PackFile> tool;
    // Each pin takes the file name without its leading slash, the exact pinned bytes and the
    // server's URL for that path.
    for (auto& [path, bytes] : files.by_path) tool.push_back(testing::pin_of(path.substr(1), *bytes, server.url(path)));
    // The middle entry is left empty; the engine-copy test extends the third one.
    catalogue.tool_files = {tool, std::nullopt, tool};
    catalogue.descriptors = {testing::descriptor_with(testing::descriptor_entry("models/a.tflite", *files.by_path["/a.tflite"], false) +
                                                      testing::descriptor_entry("models/made.onnx", "prepared", true)),
                             testing::descriptor_with(testing::descriptor_entry("models/a.tflite", "x", true))};
    catalogue.download_lists = {tool, tool};
    context = std::move(*installer_context(root));
    // 1024 bytes is smaller than either served file, so each download is written in several
    // pieces.
    context.chunk_bytes = 1024;
    throttle.write_line = [this](std::string_view line) { lines.emplace_back(line); };
  }
  Result<fs::path> tool() { return install_audio_tool(catalogue, context, AudioToolKind::MusicCoCa, cancel, throttle); }
  AudioToolPack pack() { return *audio_tool_files(catalogue, AudioToolKind::MusicCoCa); }
  fs::path pack_dir() { return audio_tool_pack_dir(root, pack()); }
  fs::path staging() {
    return root / pack_staging_folder_name("windows-musiccoca", audio_tool_identity(pack()));
  }
  // "state completed file" of every line written.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      auto v = json::parse(line);
      // A null file shows as "-", which is why the summary and failure states end in "-".
      std::string file = v->find("file")->is_null() ? "-" : v->find("file")->text();
      out.push_back(v->find("state")->text() + " " + v->find("completed_bytes")->text() + " " + file);
    }
    return out;
  }
  std::string last_detail() const { return json::parse(lines.back())->find("detail")->text(); }
};

std::string error_of(const Result<fs::path>& result) { return result ? "ok" : result.error().to_string(); }

TEST(InstallProgressLine, KeysAndThrottle) {
  // Fixes the key order of a progress line and that a missing file is written as null.
  InstallProgress event{InstallStage::Failed, 0, 10, std::nullopt, "why: because"};
  EXPECT_EQ(install_progress_line(event),
            R"({"event":"install_progress","state":"failed","completed_bytes":0,"total_bytes":10,"file":null,"detail":"why: because"})");
  std::vector<std::string> lines;
  ProgressThrottle throttle = new_progress_throttle();
  throttle.write_line = [&](std::string_view line) { lines.emplace_back(line); };
  auto emit = [&](InstallStage stage, uint64_t done) {
    emit_tool_install_progress(throttle, InstallProgress{stage, done, 10, "f", std::nullopt});
  };
  emit(InstallStage::Downloading, 1);  // first event: always written
  emit(InstallStage::Downloading, 2);  // same stage within 0.5 s: dropped
  emit(InstallStage::Verifying, 3);    // another stage: written
  emit(InstallStage::Verifying, 4);
  // Sleeping past the 0.5 s window lets a same-stage event through again.
  std::this_thread::sleep_for(std::chrono::milliseconds(520));
  emit(InstallStage::Verifying, 5);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"downloading\",\"completed_bytes\":1,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"verifying\",\"completed_bytes\":3,"), std::string::npos);
  EXPECT_NE(lines[2].find("\"verifying\",\"completed_bytes\":5,\"total_bytes\":10,\"file\":\"f\",\"detail\":null"),
            std::string::npos);
  // All eight stage codes must map to a non-empty name.
  for (uint8_t code = 0; code < 8; ++code) EXPECT_FALSE(install_stage_name(InstallStage(code)).empty());
}

TEST(Installer, CleanInstallThenAlreadyInstalled) {
  Install t;
  Result<fs::path> dir = t.tool();
  ASSERT_EQ(error_of(dir), "ok");
  EXPECT_EQ(*dir, t.pack_dir());
  EXPECT_EQ(read_all(*dir / "a.tflite"), *t.files.by_path["/a.tflite"]);
  EXPECT_EQ(read_all(*dir / "b.bin"), *t.files.by_path["/b.bin"]);
  EXPECT_EQ(read_all(*dir / ".installed.json"), write_audio_tool_pack(t.pack()));
  EXPECT_FALSE(fs::exists(t.staging()));
  EXPECT_TRUE(fs::exists(t.root / ".install.lock"));
  auto states = t.states();
  ASSERT_GE(states.size(), 6u);
  EXPECT_EQ(states.front(), "checking_space 0 -");
  EXPECT_EQ(states[1], "verifying 0 a.tflite");
  EXPECT_EQ(states[2], "downloading 0 a.tflite");
  EXPECT_EQ(states.back(), "ready 4512 -");
  EXPECT_EQ(states[states.size() - 2], "verifying 4512 -");
  EXPECT_EQ(states[states.size() - 3], "preparing 4512 -");
  EXPECT_TRUE(find_installed_audio_tool(t.catalogue, t.root, AudioToolKind::MusicCoCa));

  size_t requests = t.server.requests().size();
  t.lines.clear();
  // A new throttle keeping only the writer, so timing left from the first run cannot drop the
  // second run's lines.
  t.throttle = ProgressThrottle{0xFF, {}, t.throttle.write_line};
  ASSERT_EQ(error_of(t.tool()), "ok");
  // Already installed: only three states, no new requests, and the staging folder is present as a
  // directory.
  EXPECT_EQ(t.states(), (std::vector<std::string>{"checking_space 0 -", "verifying 0 -", "ready 4512 -"}));
  EXPECT_EQ(t.server.requests().size(), requests);
  EXPECT_TRUE(fs::is_directory(t.staging()));
}

TEST(Installer, InstalledCheckRunsAfterTheLockIsTaken) {
  Install t;
  ASSERT_EQ(error_of(t.tool()), "ok");
  // The record goes bad once the lock is held: the pack no longer counts as installed.
  t.lines.clear();
  auto collect = t.throttle.write_line;
  t.throttle = ProgressThrottle{0xFF, {}, [&](std::string_view line) {
                                  // Overwrites the record during the first progress line, after
                                  // the installer has begun; the run must then notice the bad
                                  // record, download again and write a correct one.
                                  if (t.lines.empty()) write_all(t.pack_dir() / ".installed.json", "{}");
                                  collect(line);
                                }};
  size_t requests = t.server.requests().size();
  ASSERT_EQ(error_of(t.tool()), "ok");
  EXPECT_GT(t.server.requests().size(), requests);
  EXPECT_EQ(read_all(t.pack_dir() / ".installed.json"), write_audio_tool_pack(t.pack()));
}

TEST(Installer, DigestMismatchFailsAndRemovesTheFile) {
  Install t;
  // Same size as the pinned file, only the last byte differs, so only the digest check can catch
  // it.
  t.files.served["/b.bin"] = std::make_shared<const std::string>(std::string(1500, 'b') + "tail-X");
  ASSERT_NE(error_of(t.tool()), "ok");
  EXPECT_EQ(t.last_detail(), "Asset SHA-256 mismatch: " + (t.staging() / "b.bin").string());
  EXPECT_EQ(t.states().back(), "failed 4512 -");
  // The bad file is removed while the good a.tflite stays staged and no pack folder is published.
  EXPECT_FALSE(fs::exists(t.staging() / "b.bin"));
  EXPECT_TRUE(fs::exists(t.staging() / "a.tflite"));
  EXPECT_FALSE(fs::exists(t.pack_dir()));
}

TEST(Installer, ResumedInstallKeepsVerifiedAndPartialFiles) {
  Install t;
  std::string a = *t.files.by_path["/a.tflite"];
  // A complete a, the first 1024 bytes of b and a resume record whose ETag matches the server's,
  // so only the rest of b is fetched: 1506 - 1024 = 482 body bytes.
  write_all(t.staging() / "a.tflite", a);
  std::string b = *t.files.by_path["/b.bin"];
  write_all(t.staging() / "b.bin.partial", b.substr(0, 1024));
  write_all(t.staging() / "b.bin.resume.json",
            write_resume_record({t.server.url("/b.bin"), b.size(), sha256_hex(b), "\"1506\""}));
  // A file nobody pinned, expected to travel into the published pack.
  write_all(t.staging() / "stray.txt", "left by hand");
  ASSERT_EQ(error_of(t.tool()), "ok");
  EXPECT_EQ(t.server.body_bytes_sent(), b.size() - 1024);
  EXPECT_EQ(read_all(t.pack_dir() / "b.bin"), b);
  EXPECT_EQ(read_all(t.pack_dir() / "stray.txt"), "left by hand");
}

TEST(Installer, SecondInstallerIsLockedOut) {
  Install t;
  fs::create_directories(t.root);
  // The test holds the lock itself; the installer must fail with a single failed line, create no
  // staging folder and send no request.
  auto held = FileLock::lock_exclusive(t.root / ".install.lock");
  ASSERT_TRUE(held.has_value());
  ASSERT_NE(error_of(t.tool()), "ok");
  EXPECT_EQ(t.states(), (std::vector<std::string>{"failed 0 -"}));
  EXPECT_TRUE(t.last_detail().starts_with("Another model installation is running: ")) << t.last_detail();
  EXPECT_FALSE(fs::exists(t.staging()));
  EXPECT_TRUE(t.server.requests().empty());
}

TEST(Installer, UnopenableLockFileFailsWithTheSystemError) {
  Install t;
  // A directory at the lock path makes opening the lock fail; the detail is the system's message.
  fs::create_directories(t.root / ".install.lock");
  ASSERT_NE(error_of(t.tool()), "ok");
  EXPECT_EQ(t.states(), (std::vector<std::string>{"failed 0 -"}));
  EXPECT_EQ(t.last_detail(), "Is a directory");
}

TEST(Installer, FreeSpaceRule) {
  // need = everything still to download + 64 MiB; half of b is already staged.
  const uint64_t need = (4512 - 753) + 67108864;
  for (uint64_t available : {need - 1, need}) {
    Install t;
    std::string b = *t.files.by_path["/b.bin"];
    write_all(t.staging() / "b.bin.partial", b.substr(0, 753));
    fs::path asked;
    t.context.available_space = [&](const fs::path& path) -> Result<uint64_t> {
      asked = path;
      return available;
    };
    Result<fs::path> result = t.tool();
    // The free-space probe is asked about the staging folder.
    EXPECT_EQ(asked, t.staging());
    if (available < need) {
      EXPECT_EQ(t.last_detail(), "Not enough free space to prepare Track listening files (need " +
                                     std::to_string(need) + " bytes)");
      // Failure comes straight after the space check, before any request.
      EXPECT_EQ(t.states(), (std::vector<std::string>{"checking_space 0 -", "failed 0 -"}));
      EXPECT_TRUE(t.server.requests().empty());
    } else {
      EXPECT_EQ(error_of(result), "ok");
    }
  }
}

TEST(Installer, FailedSwapRollsBackToThePreviousPack) {
  Install t;
  ASSERT_EQ(error_of(t.tool()), "ok");
  // Damage the installed pack so the next run rebuilds it, and make the second rename fail.
  write_all(t.pack_dir() / "b.bin", std::string(1506, 'z'));
  int renames = 0;
  t.context.rename_folder = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    // Lets the first rename through and fails the second; the checks below show the old pack is
    // back, no ".replaced" folder remains and the staging folder keeps its record.
    if (++renames == 2) return fail("Injected rename failure");
    return rename_no_replace(from, to);
  };
  t.lines.clear();
  EXPECT_EQ(error_of(t.tool()), "Injected rename failure");
  EXPECT_EQ(read_all(t.pack_dir() / "b.bin"), std::string(1506, 'z'));  // the old folder is back
  fs::path recovery = t.pack_dir();
  recovery += ".replaced";
  EXPECT_FALSE(fs::exists(recovery));
  EXPECT_TRUE(fs::exists(t.staging() / ".installed.json"));
  EXPECT_EQ(t.states().back(), "failed 4512 -");

  // A stale recovery folder is never overwritten.
  fs::create_directories(recovery);
  t.context.rename_folder = rename_no_replace;
  // An existing recovery folder stops the install rather than being overwritten; once it is
  // removed the rebuild publishes the real b.bin.
  EXPECT_EQ(error_of(t.tool()), "Previous pack recovery directory exists");
  fs::remove_all(recovery);
  ASSERT_EQ(error_of(t.tool()), "ok");
  EXPECT_EQ(read_all(t.pack_dir() / "b.bin"), *t.files.by_path["/b.bin"]);
  EXPECT_FALSE(fs::exists(recovery));
}

TEST(Installer, CancelDuringStalledDownload) {
  Install t;
  t.respond = [&](const HttpTestRequest& r, size_t) {
    HttpTestResponse response = testing::serve_file(r, t.files.served.at(r.target), "\"x\"");
    // The server stops sending after 100 body bytes, so the download hangs until cancelled.
    response.stall_after = 100;
    return response;
  };
  std::thread canceller([&] {
    std::error_code ec;
    // Polls for up to about 5 s until the partial file holds those 100 bytes, then cancels.
    for (int i = 0; i < 1000 && fs::file_size(t.staging() / "a.tflite.partial", ec) != 100; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.cancel.request_cancel();
  });
  Result<fs::path> result = t.tool();
  canceller.join();
  EXPECT_EQ(error_of(result), "Model preparation cancelled");
  auto states = t.states();
  EXPECT_EQ(states.back(), "cancelled 100 -");
  EXPECT_EQ(t.last_detail(), "Model preparation cancelled");
  // Cancelling keeps the partial file and its resume record for a later run.
  EXPECT_EQ(fs::file_size(t.staging() / "a.tflite.partial"), 100u);
  EXPECT_TRUE(fs::exists(t.staging() / "a.tflite.resume.json"));
}

TEST(Installer, MusicPackStopsAtPreparation) {
  Install t;
  Result<fs::path> result = install_music_model(t.catalogue, t.context, ModelKind::SmallMusic, t.cancel, t.throttle);
  // The music pack downloads both files, then fails at preparation; the staged files stay in its
  // own staging folder.
  EXPECT_EQ(error_of(result), "Music file preparation stopped. Please try again.");
  auto states = t.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], "preparing 4512 -");
  EXPECT_EQ(states.back(), "failed 4512 -");
  fs::path staging = t.root / pack_staging_folder_name("windows-small-music", pipeline_identity(t.catalogue, ModelKind::SmallMusic));
  EXPECT_EQ(read_all(staging / "a.tflite"), *t.files.by_path["/a.tflite"]);
  EXPECT_EQ(read_all(staging / "b.bin"), *t.files.by_path["/b.bin"]);
}

TEST(Installer, MediumEncoderIsRefusedBeforeAnything) {
  Install t;
  Result<fs::path> result = install_audio_tool(t.catalogue, t.context, AudioToolKind::EncoderMedium, t.cancel, t.throttle);
  // Refused before any progress line is written or the lock file is created.
  EXPECT_EQ(error_of(result), "Full encoder derivation is not verified yet");
  EXPECT_TRUE(t.lines.empty());
  EXPECT_FALSE(fs::exists(t.root / ".install.lock"));
}

TEST(Installer, StagedSizesAndDerivedBytes) {
  fs::path staging = test_temp_dir("s");
  write_all(staging / "a", std::string(10, 'x'));
  write_all(staging / "a.partial", std::string(20, 'x'));
  write_all(staging / "b", std::string(50, 'x'));  // larger than pinned: not counted
  fs::create_symlink(staging / "a", staging / "c");
  std::vector<PackFile> files{{"a", 30, "", ""}, {"b", 40, "", ""}, {"c", 40, "", ""}};
  // Candidates for a are a (10) and a.partial (20), both within the pinned 30, so the larger, 20,
  // counts.
  EXPECT_EQ(largest_candidate_size(files[0], staging), 20u);
  // Only a's 20 bytes count: b exceeds its pin of 40, and c, a symlink to a, adds nothing.
  EXPECT_EQ(staged_bytes_present(files, staging), 20u);
  std::vector<PackFile> installed{{"a", 30, "", ""}, {"made", 7, "", ""}};
  // Derived bytes are installed entries absent from the listed files: "made" gives 7; against an
  // empty list both count, 30 + 7 = 37.
  EXPECT_EQ(derived_file_bytes(installed, files), 7u);
  EXPECT_EQ(derived_file_bytes(installed, {}), 37u);
}

TEST(Installer, EngineOwnCopyStandsForTheWindowsLibrary) {
  Install t;
  // The pack lists a Windows library; on this platform the engine's own copy stands for it.
  const fs::path engine_copy = test_temp_dir("engine") / "libLiteRt.so";
  write_all(engine_copy, "engine library v1");
  std::vector<PackFile> listed = *t.catalogue.tool_files[2];
  listed.push_back(testing::pin_of("libLiteRt.dll", "windows library", t.server.url("/libLiteRt.dll")));
  t.catalogue.tool_files[2] = listed;
  // Maps the listed Windows library to the engine's own .so copy, which is installed in its place
  // and never requested from the server.
  t.catalogue.platform_files = {{"libLiteRt.dll", "libLiteRt.so", std::nullopt, "", engine_copy.string()}};

  Result<fs::path> dir = t.tool();
  ASSERT_EQ(error_of(dir), "ok");
  EXPECT_EQ(read_all(*dir / "libLiteRt.so"), "engine library v1");
  EXPECT_FALSE(fs::exists(*dir / "libLiteRt.dll"));
  EXPECT_EQ(read_all(*dir / "a.tflite"), *t.files.by_path["/a.tflite"]);
  // The record and the folder's identity still name the listed files.
  EXPECT_EQ(read_all(*dir / ".installed.json"), write_audio_tool_pack(t.pack()));
  EXPECT_EQ(*dir, t.pack_dir());
  for (const HttpTestRequest& request : t.server.requests())
    EXPECT_EQ(request.target.find("libLiteRt"), std::string::npos) << request.target;
  EXPECT_TRUE(find_installed_audio_tool(t.catalogue, t.root, AudioToolKind::MusicCoCa));

  // Another engine copy of the same size: the installed one fails verification and is replaced.
  write_all(engine_copy, "engine library v2");
  ASSERT_EQ(error_of(t.tool()), "ok");
  EXPECT_EQ(read_all(*dir / "libLiteRt.so"), "engine library v2");

  // Without the engine's copy the pack is neither found nor installed.
  fs::remove(engine_copy);
  EXPECT_FALSE(find_installed_audio_tool(t.catalogue, t.root, AudioToolKind::MusicCoCa));
  EXPECT_NE(error_of(t.tool()), "ok");
  EXPECT_NE(t.last_detail().find("Engine copy of libLiteRt.so unavailable"), std::string::npos) << t.last_detail();
}

}  // namespace
}  // namespace tamberlin
