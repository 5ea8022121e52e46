// The install modes as whole processes: the test engine build installs small packs of
// our own from a loopback server, is cancelled through its standard input, and is
// killed mid-download and run again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/json/json.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/model.h"
#include "engine/catalogue/music_files.h"
#include "tests/e2e/process.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

// The test process's own environment, which Child copies into the engine's environment.
extern char** environ;

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;


// Returns only lines that end in a newline: "a\nb" gives {"a"}, and a trailing piece without one
// is dropped.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// A catalogue whose MusicCoCa pack and small-music download list are two files on the server.
struct InstallSetup {
  // The two file contents, shared with the server handler that serves them.
  std::shared_ptr<const std::string> big, small;
  // Serves the two files; a test may set another handler on the server.
  HttpTestServer server{[this](const HttpTestRequest& r, size_t) { return serve(r); }};
  // The data root the installs write into.
  fs::path root = testing::test_temp_dir("data");
  std::vector<std::string> env;
  Catalogue catalogue;

  explicit InstallSetup(size_t big_size) : big(testing::pattern_content(big_size, 3)), small(testing::pattern_content(5000, 4)) {
    std::vector<PackFile> files{testing::pin_of("music_encoder.tflite", *big, server.url("/big")),
                                testing::pin_of("audio_preprocessor.tflite", *small, server.url("/small"))};
    // The same two-file list fills the first and third tool entries, with no files for the second.
    catalogue.tool_files = {files, std::nullopt, files};
    catalogue.download_lists = {files, files};
    std::string descriptor = testing::descriptor_with(testing::descriptor_entry("models/made.onnx", "x", true));
    catalogue.descriptors = {descriptor, descriptor};
    env = {testing::write_catalogue_file(catalogue, testing::test_temp_dir() / "catalogue.json"),
           "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
  }
  HttpTestResponse serve(const HttpTestRequest& r) {
    // "/big" gets the large content; any other target gets the small one.
    return testing::serve_file(r, r.target == "/big" ? big : small, r.target == "/big" ? "\"big-1\"" : "\"small-1\"");
  }
  fs::path pack_dir() const {
    // The installed pack folder, named by the identity of the MusicCoCa tool files.
    return root / "windows-musiccoca" / audio_tool_identity(*audio_tool_files(catalogue, AudioToolKind::MusicCoCa));
  }
  fs::path staging() const {
    // The staging folder where the partial download and its resume record are kept.
    return root / pack_staging_folder_name("windows-musiccoca",
                                           audio_tool_identity(*audio_tool_files(catalogue, AudioToolKind::MusicCoCa)));
  }
  testing::ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") {
    // Runs the engine to completion with the setup's environment added.
    return testing::run_process(TAMBERLIN_TEST_ENGINE_EXE, args, input, {false, env});
  }
};

// A running engine whose standard input stays open until the test closes it.
struct Child {
  // The child's process id, -1 until fork succeeds.
  pid_t pid = -1;
  // The parent's ends of the pipes: `in` writes to the child's standard input and `out` reads its
  // standard output.
  int in = -1, out = -1;
  // Everything read from the child's standard output so far.
  std::string seen;

  // Builds argv and the environment before fork, so the child only redirects its streams and calls
  // execve; standard error goes to /dev/null, and exec failure exits with 127.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the engine; the copies dup2 makes on 0 and 1
    // do not carry the flag and stay open across exec.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) std::abort();
    std::vector<std::string> argv_text{TAMBERLIN_TEST_ENGINE_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    // The extra entries are appended after the inherited ones.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    // The pointers refer to the strings in argv_text and env_text, which stay alive until execve.
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // The parent closes the child's ends, so closing `in` gives the engine end of input and `out`
    // reaches end of file once the engine exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    in = in_pipe[1];
    out = out_pipe[0];
  }
  // Reads standard output until `text` has appeared (true) or 20 s passed.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      // Polls in 50 ms slices so that the deadline is checked even while nothing arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(out, buffer, sizeof buffer);
      // End of file or a read error ends the wait early.
      if (n <= 0) break;
      seen.append(buffer, size_t(n));
    }
    return seen.find(text) != std::string::npos;
  }
  // Closes standard input, reads the rest of standard output to end of file, then reaps the child
  // and returns the raw wait status for WIFEXITED and WIFSIGNALED.
  int wait_exit() {
    close(in);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) seen.append(buffer, size_t(n));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST(InstallModes, ToolInstallEndToEndWithThrottledProgress) {
  InstallSetup s(2 * 1024 * 1024);
  s.server.set_handler([&](const HttpTestRequest& r, size_t) {
    HttpTestResponse response = s.serve(r);
    // 64 KiB pieces every 40 ms: 2 MiB is 32 pieces, about 1.3 s.
    response.piece_bytes = 64 * 1024;
    response.piece_delay = std::chrono::milliseconds(40);  // about 1.3 s for the large file
    return response;
  });
  auto result = s.run({"--install-tool", s.root.string(), "musiccoca"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto lines = split_lines(result.out);
  ASSERT_GE(lines.size(), 5u);
  // The last line reports the installed tool and the pack folder, quoted as JSON.
  EXPECT_EQ(lines.back(), R"({"event":"installed","tool":{"tool":"musiccoca"},"directory":)" +
                              json::quote(s.pack_dir().string()) + "}");
  size_t downloading = 0;
  // 2097152 + 5000 = 2102152 bytes across both files.
  const uint64_t total = s.big->size() + s.small->size();
  // Every line before the last is an install_progress event with exactly six members and the same
  // total.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    auto v = json::parse(lines[i]);
    ASSERT_TRUE(v.has_value()) << lines[i];
    ASSERT_EQ(v->members().size(), 6u) << lines[i];
    EXPECT_EQ(v->find("event")->text(), "install_progress");
    EXPECT_EQ(v->find("total_bytes")->text(), std::to_string(total));
    if (v->find("state")->text() == "downloading") ++downloading;
  }
  EXPECT_GE(downloading, 2u);  // the large file's 32 pieces are thinned to about two a second
  EXPECT_LE(downloading, 6u);
  // The line before the last is "ready" with every byte completed.
  EXPECT_NE(lines[lines.size() - 2].find(R"("state":"ready","completed_bytes":)" + std::to_string(total)),
            std::string::npos);
  // The pack's record file holds exactly what write_audio_tool_pack produces for the catalogue's
  // tool files.
  std::ifstream record(s.pack_dir() / ".installed.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}),
            write_audio_tool_pack(*audio_tool_files(s.catalogue, AudioToolKind::MusicCoCa)));

  // Installed already: the same three events and the "installed" line, nothing fetched.
  size_t requests = s.server.requests().size();
  auto again = s.run({"--install-tool", s.root.string(), "musiccoca"});
  EXPECT_EQ(again.status, 0);
  // Three progress lines and the installed line.
  EXPECT_EQ(split_lines(again.out).size(), 4u);
  // A second install of an installed pack sends no requests to the server.
  EXPECT_EQ(s.server.requests().size(), requests);
}

TEST(InstallModes, MusicInstallStopsAtPreparation) {
  // Here the download list totals 3000 + 5000 = 8000 bytes, the completed_bytes of the final line.
  InstallSetup s(3000);
  auto result = s.run({"--install-model", s.root.string(), "small-music"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Music file preparation stopped. Please try again.\n");
  auto lines = split_lines(result.out);
  ASSERT_GE(lines.size(), 2u);
  // The line before the failure is in the "preparing" state, so the download finished and
  // preparation then stopped.
  EXPECT_NE(lines[lines.size() - 2].find(R"("state":"preparing")"), std::string::npos);
  EXPECT_EQ(lines.back(), R"({"event":"install_progress","state":"failed","completed_bytes":8000,"total_bytes":8000,)"
                          R"("file":null,"detail":"Music file preparation stopped. Please try again."})");
  EXPECT_EQ(result.out.find("\"installed\""), std::string::npos);
}

TEST(InstallModes, InstalledLineRefusesAFolderThatIsNotUtf8) {
  InstallSetup s(3000);
  // A folder name with byte 0xFF, which is not valid UTF-8.
  fs::path root = s.root / "data\xff";
  auto result = s.run({"--install-tool", root.string(), "musiccoca"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "path contains invalid UTF-8 characters\n");
  EXPECT_EQ(result.out.find("\"installed\""), std::string::npos);
  // The download reaches "ready", and only the installed line is refused.
  EXPECT_NE(result.out.find(R"("state":"ready")"), std::string::npos);
}

TEST(InstallModes, ArgumentChecksAndRefusedEncoder) {
  InstallSetup s(3000);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"--install-model"}, "data root\n"},
      {{"--install-model", s.root.string(), "Medium"}, "Unknown model\n"},
      {{"--install-model", s.root.string()}, "Unknown model\n"},
      {{"--install-tool", s.root.string(), "encoder-medium"}, "Unknown audio tool\n"},
      {{"--install-tool", s.root.string(), "encoder-full"}, "Full encoder derivation is not verified yet\n"},
  };
  // Each row fails with status 1, prints its message on standard error and nothing on standard
  // output.
  for (const Row& row : rows) {
    auto result = s.run(row.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.out, "");
  }
  // No row reaches the network.
  EXPECT_TRUE(s.server.requests().empty());
  // No row leaves an install lock behind.
  EXPECT_FALSE(fs::exists(s.root / ".install.lock"));
}

TEST(InstallModes, CancelLineStopsAStalledDownload) {
  InstallSetup s(3 * 1024 * 1024);
  s.server.set_handler([&](const HttpTestRequest& r, size_t) {
    HttpTestResponse response = s.serve(r);
    // The server stops sending after 100000 bytes of the body.
    response.stall_after = 100000;
    return response;
  });
  Child child({"--install-tool", s.root.string(), "musiccoca"}, s.env);
  // Waits until the engine reports that it is downloading.
  ASSERT_TRUE(child.wait_for("\"downloading\""));
  fs::path partial = s.staging() / "music_encoder.tflite.partial";
  // Waits up to 2000 × 5 ms = 10 s for the partial file to reach the stall point.
  for (int i = 0; i < 2000 && fs::file_size(partial) < 100000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A "cancel" line on standard input stops the stalled download.
  ASSERT_EQ(write(child.in, "cancel\n", 7), 7);
  int status = child.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto lines = split_lines(child.seen);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("state":"cancelled")"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(R"("detail":"Model preparation cancelled")"), std::string::npos);
  // The partial file keeps exactly the bytes received before the stall, and a resume record is
  // written beside it.
  EXPECT_EQ(fs::file_size(partial), 100000u);
  EXPECT_TRUE(fs::exists(s.staging() / "music_encoder.tflite.resume.json"));
}

TEST(InstallModes, KilledInstallerResumesWithoutRefetchingFinishedBytes) {
  InstallSetup s(12 * 1024 * 1024);  // two ranges
  s.server.set_handler([&](const HttpTestRequest& r, size_t) {
    HttpTestResponse response = s.serve(r);
    // 256 KiB pieces every 15 ms: 12 MiB is 48 pieces, about 0.72 s.
    response.piece_bytes = 256 * 1024;
    response.piece_delay = std::chrono::milliseconds(15);
    return response;
  });
  fs::path partial = s.staging() / "music_encoder.tflite.partial";
  Child child({"--install-tool", s.root.string(), "musiccoca"}, s.env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Returns 0 while the partial file does not exist yet.
  auto partial_size = [&] {
    std::error_code ec;
    uintmax_t size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };
  // Waits until more than 9 MiB is on disk, or 30 s have passed.
  while (partial_size() < 9u * 1024 * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL gives the engine no chance to clean up or write anything more.
  kill(child.pid, SIGKILL);
  int status = child.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status));
  uint64_t kept = fs::file_size(partial);
  // The kept bytes lie between 8 MiB and the full size, so the rerun has a tail left to fetch.
  ASSERT_GT(kept, 8u * 1024 * 1024);
  ASSERT_LT(kept, s.big->size());

  // The server may still push one piece into the dead connection before it notices.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The rerun is served without pacing.
  s.server.set_handler([&](const HttpTestRequest& r, size_t) { return s.serve(r); });
  uint64_t sent_before = s.server.body_bytes_sent();
  size_t requests_before = s.server.requests().size();
  auto rerun = s.run({"--install-tool", s.root.string(), "musiccoca"});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  // The rerun fetches only the missing tail of the large file, plus the whole small file.
  EXPECT_EQ(s.server.body_bytes_sent() - sent_before, (s.big->size() - kept) + s.small->size());
  // The first request of the rerun asks for the range from the kept size to the last byte.
  EXPECT_EQ(s.server.requests().at(requests_before).header("range"),
            "bytes=" + std::to_string(kept) + "-" + std::to_string(s.big->size() - 1));
  std::ifstream installed(s.pack_dir() / "music_encoder.tflite", std::ios::binary);
  // The installed file matches the served content byte for byte.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(installed), {}) == *s.big);
}

}  // namespace
}  // namespace tamberlin
