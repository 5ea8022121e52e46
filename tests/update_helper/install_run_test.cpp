/*
 * Tests helper_main, which reads a job file, checks the job and the staged installer, writes ready
 * to the handshake file, waits for the parent process to exit, checks the installer again and then
 * passes its bytes to a launcher hook. FakeApp plays the parent process and Staging keeps a signed
 * installer and a job on disk. The recording launcher lets tests see whether it was called and
 * with what. A refusal prints one line on stderr and returns 1. Later tests run
 * run_installer_image with shell scripts, check install directory forms and run the built helper
 * program.
 */
#include "update_helper/install_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/update_helper/fixtures.h"

namespace tamberlin::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\0') {
      out += "\\u0000";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A stand-in for the desktop application: a child process that quits once the handshake
// file appears (after running `on_ready`), or never.
class FakeApp {
 public:
  // When quits is set, the shell checks every 20 ms for the handshake file, then runs on_ready
  // (true does nothing) and exits. Otherwise it execs sleep, so the process outlives every timeout
  // used here.
  FakeApp(const fs::path& handshake, bool quits, const std::string& on_ready = "true") {
    std::string script = quits ? "while [ ! -e '" + handshake.string() + "' ]; do sleep 0.02; done; " + on_ready
                               : "exec sleep 30";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~FakeApp() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // waitpid with WNOHANG reaps the child the first time it is found dead. After that waitpid no
  // longer finds it, so on later calls the failing kill with signal 0 reports that it is gone.
  bool exited() const { return ::waitpid(pid_, nullptr, WNOHANG) == pid_ || ::kill(pid_, 0) != 0; }

 private:
  pid_t pid_;
};

// One staged update in a temporary folder: a signed installer, a job file and the hooks.
struct Staging {
  // Members are initialised in this order, so dir exists before the paths built from it, and key
  // exists before the constructor signs.
  TempDir dir;
  TestKey key = make_key();
  // installer_spec gets the same 1.4.0 as version, so the identity check passes unless a test
  // changes one of them.
  std::vector<uint8_t> installer = build_pe(installer_spec("1.4.0"));
  std::string version = "1.4.0";
  std::string current = "0.2.9";
  std::string install_dir = "C:\\Program Files\\Music App";
  std::string staged_path = (dir / "Tamberlin-Setup.exe").string();
  std::string signature;
  fs::path job = dir / "job.json";
  fs::path handshake = dir / "handshake";

  Staging() {
    write_bytes(dir / "Tamberlin-Setup.exe", installer);
    signature = sign(key, installer);
  }
  // The job text is built from the members as they are now, so a test that changes a member must
  // call this again before the helper can see the change.
  void write_job(uint32_t parent_pid) const {
    write_text(job, "{\"staged\":{\"update\":{\"version\":" + json_text(version) +
                        ",\"url\":\"https://updates.qorv.app/t.exe\",\"signature\":" + json_text(signature) +
                        "},\"channel\":\"stable\",\"path\":" + json_text(staged_path) + "},\"current_version\":" +
                        json_text(current) + ",\"install_dir\":" + json_text(install_dir) +
                        ",\"parent_pid\":" + std::to_string(parent_pid) + "}");
  }
  HelperHooks hooks(InstallerLauncher launch, int timeout_ms = 10000) const {
    HelperHooks h;
    // load_config copies the key, so the config accepts signatures made with this staging key.
    h.load_config = [k = key] { return Result<Config>(test_config(k)); };
    h.install.parent_exit_timeout_ms = timeout_ms;
    h.install.launch = std::move(launch);
    return h;
  }
  std::string report() const { return read_text(dir / "last-install.json"); }
};

struct Outcome {
  int status;
  std::string stderr_text;
};
// helper_main gets the job path and the handshake path, the program's two arguments. Its stderr is
// captured so the one-line error can be compared.
Outcome run_helper(const Staging& s, const HelperHooks& hooks) {
  std::vector<std::string> args{s.job.string(), s.handshake.string()};
  ::testing::internal::CaptureStderr();
  int status = helper_main(args, hooks);
  return {status, ::testing::internal::GetCapturedStderr()};
}

struct Recorded {
  int calls = 0;
  std::vector<uint8_t> image;
  InstallerCommand command;
};
// The returned launcher holds a reference to r, so r must outlive it. It records the image and the
// command and reports exit_code as the installer's exit code.
InstallerLauncher recording(Recorded& r, int32_t exit_code = 0) {
  return [&r, exit_code](std::span<const uint8_t> image, const InstallerCommand& command) {
    ++r.calls;
    r.image.assign(image.begin(), image.end());
    r.command = command;
    return Result<std::optional<int32_t>>(exit_code);
  };
}

TEST(InstallRun, InstallsAfterTheApplicationQuits) {
  Staging s;
  // The job names a symlink, and the command checked below carries the canonical target path, so
  // the link is resolved before launch.
  fs::create_symlink(s.dir / "Tamberlin-Setup.exe", s.dir / "link.exe");
  s.staged_path = (s.dir / "link.exe").string();
  FakeApp app(s.handshake, true);
  s.write_job(app.pid());
  Recorded r;
  bool app_gone_at_launch = false;
  auto launch = [&](std::span<const uint8_t> image, const InstallerCommand& command) {
    // Records whether the fake application had already exited when the launcher ran.
    app_gone_at_launch = app.exited();
    return recording(r)(image, command);
  };
  Outcome out = run_helper(s, s.hooks(launch));
  EXPECT_EQ(out.status, 0) << out.stderr_text;
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(read_text(s.handshake), "ready");
  EXPECT_EQ(s.report(), R"({"status":"installed","version":"1.4.0"})");
  ASSERT_EQ(r.calls, 1);
  EXPECT_TRUE(app_gone_at_launch);
  EXPECT_EQ(r.image, s.installer);
  EXPECT_EQ(r.command.program, fs::canonical(s.dir / "Tamberlin-Setup.exe").string());
  // /D= comes last, as NSIS requires, and the directory is passed unquoted despite its spaces.
  EXPECT_EQ(r.command.arguments, (std::vector<std::string>{"/P", "/R", "/D=C:\\Program Files\\Music App"}));
  EXPECT_TRUE(fs::exists(s.dir / "Tamberlin-Setup.exe"));  // nothing is moved or deleted
  EXPECT_TRUE(fs::exists(s.job));
}

TEST(InstallRun, RefusesBeforeTheHandshake) {
  struct Case {
    std::string name;
    std::function<void(Staging&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"parent is the helper itself", [](Staging& s) { s.write_job(static_cast<uint32_t>(::getpid())); },
       "Invalid updater parent"},
      {"parent 0", [](Staging& s) { s.write_job(0); }, "Invalid updater parent"},
      {"relative install dir", [](Staging& s) { s.install_dir = "Apps\\Music"; }, "Invalid install directory"},
      {"drive-relative install dir", [](Staging& s) { s.install_dir = "C:Apps"; }, "Invalid install directory"},
      {"rooted without drive", [](Staging& s) { s.install_dir = "\\Apps"; }, "Invalid install directory"},
      {"helper version pre-release", [](Staging& s) { s.current = "0.2.9-rc.1"; },
       "Updater job version differs from installed helper"},
      {"helper version build", [](Staging& s) { s.current = "0.2.9+7"; },
       "Updater job version differs from installed helper"},
      {"NUL in the staged path", [](Staging& s) { s.staged_path = s.staged_path + std::string(1, '\0') + "x"; },
       "file name contained an unexpected NUL byte"},
      {"missing installer", [](Staging& s) { s.staged_path += ".missing"; }, "No such file or directory (os error 2)"},
      {"installer is a folder", [](Staging& s) { s.staged_path = s.dir.path().string(); },
       "Installer must be a regular file"},
      {"downgrade", [](Staging& s) { s.version = "0.2.0"; }, "Update version must be newer than installed version"},
      {"tampered installer",
       [](Staging& s) {
         // The signature was made in the constructor over the old bytes, so one appended byte
         // breaks it.
         s.installer.push_back(0);
         write_bytes(s.dir / "Tamberlin-Setup.exe", s.installer);
       },
       "Installer signature verification failed: The signature verification failed"},
      {"signed by another key", [](Staging& s) { s.signature = sign(make_key(), s.installer); },
       "Installer signature verification failed: The signature was created with a different key than the one "
       "provided"},
      {"identity differs",
       [](Staging& s) {
         // The expected error shows that strings[0] is ProductName. The image is signed again so
         // the signature check passes and the identity check is the one that fails.
         PeSpec spec = installer_spec("1.4.0");
         spec.tables[0].strings[0].second = u16("Tamberlin Beta");
         s.installer = build_pe(spec);
         write_bytes(s.dir / "Tamberlin-Setup.exe", s.installer);
         s.signature = sign(s.key, s.installer);
       },
       "Installer product mismatch"},
      {"application already gone",
       [](Staging& s) {
         // The child exits at once and is reaped, so its pid names no running process when the
         // helper checks the parent.
         pid_t child = ::fork();
         if (child == 0) ::_exit(0);
         ::waitpid(child, nullptr, 0);
         s.write_job(static_cast<uint32_t>(child));
       },
       "No such process (0x80070003)"},
  };
  for (const auto& c : cases) {
    Staging s;
    // This fake application never quits, so a case that reached the wait would time out instead of
    // launching.
    FakeApp app(s.handshake, false);
    s.write_job(app.pid());
    c.change(s);
    // Cases that only edit members need the job written again. The parent cases and the
    // gone-application case wrote their own job with a chosen pid, and writing it again here would
    // undo that.
    if (c.name.find("parent") == std::string::npos && c.name != "application already gone") s.write_job(app.pid());
    Recorded r;
    Outcome out = run_helper(s, s.hooks(recording(r)));
    EXPECT_EQ(out.status, 1) << c.name;
    EXPECT_EQ(out.stderr_text, "Update installation failed: " + c.error + "\n") << c.name;
    EXPECT_EQ(s.report(), "{\"status\":\"failed\",\"version\":\"" + s.version + "\"}") << c.name;
    EXPECT_FALSE(fs::exists(s.handshake)) << c.name;
    EXPECT_EQ(r.calls, 0) << c.name;
  }
}

TEST(InstallRun, FailsAfterTheHandshakeWithoutRunning) {
  {  // the application does not quit in time
    Staging s;
    FakeApp app(s.handshake, false);
    s.write_job(app.pid());
    Recorded r;
    // A 200 ms limit. The handshake is written before the wait, so it reads ready even though the
    // run then fails.
    Outcome out = run_helper(s, s.hooks(recording(r), 200));
    EXPECT_EQ(out.stderr_text, "Update installation failed: App did not quit; installation cancelled\n");
    EXPECT_EQ(read_text(s.handshake), "ready");
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(s.report(), R"({"status":"failed","version":"1.4.0"})");
  }
  {  // the installer changes while the helper waits: the second verification catches it
    Staging s;
    // Once the handshake appears, the fake application appends a byte to the installer and then
    // quits, so only the check after the wait can see the change.
    FakeApp app(s.handshake, true, "printf X >> '" + (s.dir / "Tamberlin-Setup.exe").string() + "'");
    s.write_job(app.pid());
    Recorded r;
    Outcome out = run_helper(s, s.hooks(recording(r)));
    EXPECT_EQ(out.stderr_text,
              "Update installation failed: Installer signature verification failed: The signature verification failed\n");
    EXPECT_EQ(r.calls, 0);
  }
  {  // the handshake cannot be written
    Staging s;
    FakeApp app(s.handshake, false);
    // The handshake now points into a folder that does not exist, so writing it fails with ENOENT
    // and nothing runs. The fake application was given the old path and never quits.
    s.handshake = s.dir / "missing" / "handshake";
    s.write_job(app.pid());
    Recorded r;
    Outcome out = run_helper(s, s.hooks(recording(r)));
    EXPECT_EQ(out.stderr_text, "Update installation failed: No such file or directory (os error 2)\n");
    EXPECT_EQ(r.calls, 0);
  }
  {  // the installer reports failure
    Staging s;
    FakeApp app(s.handshake, true);
    s.write_job(app.pid());
    Recorded r;
    Outcome out = run_helper(s, s.hooks(recording(r, 3)));
    EXPECT_EQ(out.stderr_text, "Update installation failed: Installer failed (exit Some(3))\n");
    EXPECT_EQ(s.report(), R"({"status":"failed","version":"1.4.0"})");
  }
}

// A Linux stand-in for the installer: records its arguments and folder, then exits with the
// code it is told. (A "#!" script sees the interpreter's path of the image as $0, not argv[0].)
std::vector<uint8_t> stand_in(const fs::path& record, const std::string& exit_with) {
  // Each argument is written in brackets on its own line, followed by the working directory, and
  // then exit_with runs as the last command.
  std::string script = "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; pwd; } > '" +
                       record.string() + "'\n" + exit_with + "\n";
  return std::vector<uint8_t>(script.begin(), script.end());
}

TEST(InstallerLaunch, RunsTheImageItWasGiven) {
  TempDir dir;
  const fs::path record = dir / "record";
  InstallerCommand command{"/opt/Tamberlin-Setup.exe", {"/P", "/R", "/D=C:\\Program Files\\Music App"}};
  struct Case {
    std::string exit_with;
    std::optional<int32_t> code;
  };
  // kill -9 $$ ends the script by a signal, which gives no exit code, so nullopt is expected.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", std::nullopt}};
  for (const auto& c : cases) {
    auto result = run_installer_image(stand_in(record, c.exit_with), command);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, c.code) << c.exit_with;
    // The arguments arrive unchanged, spaces and backslashes included, and the working directory
    // is this process's own, not the folder named in command.program.
    EXPECT_EQ(read_text(record), "[/P]\n[/R]\n[/D=C:\\Program Files\\Music App]\n" +
                                     fs::current_path().string() + "\n");
  }
  // A Windows PE image cannot run here; the launch fails with the system's error.
  auto pe = run_installer_image(build_pe(installer_spec()), command);
  ASSERT_FALSE(pe);
  // A PE file is not an executable format here, so the system returns ENOEXEC.
  EXPECT_EQ(pe.error().to_string(), "Exec format error (os error 8)");
  // The string is built with length 6 so that it contains a NUL, and the launcher must refuse it.
  auto nul = run_installer_image(stand_in(record, "exit 0"), {"/x", {std::string("/D=a\0b", 6)}});
  EXPECT_FALSE(nul);
}

// The whole run with a real child process: the verified PE image is checked and a Linux
// stand-in program runs in its place, since a PE file cannot run here.
TEST(InstallerLaunch, InstallRunReportsTheStandInExitCode) {
  Staging s;
  FakeApp app(s.handshake, true);
  s.write_job(app.pid());
  const fs::path record = s.dir / "record";
  auto launch = [&](std::span<const uint8_t> image, const InstallerCommand& command) {
    // The launcher must get exactly the staged bytes that passed verification.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), s.installer.begin(), s.installer.end()));
    return run_installer_image(stand_in(record, "exit 1"), command);
  };
  Outcome out = run_helper(s, s.hooks(launch));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_text, "Update installation failed: Installer failed (exit Some(1))\n");
  EXPECT_NE(read_text(record).find("[/D=C:\\Program Files\\Music App]"), std::string::npos);
  EXPECT_EQ(s.report(), R"({"status":"failed","version":"1.4.0"})");
}

TEST(InstallRun, InstallDirectoryForms) {
  for (const char* dir : {"C:\\Apps", "c:/Apps", "\\\\server\\share\\Apps", "//server/share", "\\\\?\\C:\\Apps",
                          "\\\\.\\pipe\\x"})
    EXPECT_TRUE(is_absolute_install_dir(dir)) << dir;
  // Refused forms: empty, relative, drive-relative, rooted without a drive, a POSIX root, a server
  // with no share and a bare drive.
  for (const char* dir : {"", "Apps\\Music", "C:Apps", "\\Apps", "/Apps", "\\\\server", "C:"})
    EXPECT_FALSE(is_absolute_install_dir(dir)) << dir;
}

// The built program: refusals before the run leave no report; a run refused by the built-in
// key leaves a "failed" report beside a job given as a bare file name.
TEST(HelperProgram, ExitStatusErrorLineAndReport) {
  Staging s;
  auto run = [&](const std::string& args) {
    std::string cmd = "cd '" + s.dir.path().string() + "' && '" TAMBERLIN_UPDATE_HELPER_EXE "' " + args +
                      " >stdout 2>stderr";
    int status = std::system(cmd.c_str());
    // Returns the program's exit status, or -1 if it was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // One argument, or three, is refused before any file is read. A missing job file also fails, and
  // no report is written for any of these.
  EXPECT_EQ(run("job.json"), 1);
  EXPECT_EQ(read_text(s.dir / "stderr"), "Update installation failed: Expected job and handshake paths\n");
  EXPECT_EQ(run("a b c"), 1);
  EXPECT_EQ(run("missing.json handshake"), 1);
  EXPECT_EQ(read_text(s.dir / "stderr"), "Update installation failed: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(s.dir / "last-install.json"));

  FakeApp app(s.handshake, false);
  s.write_job(app.pid());
  // The built program uses its built-in key, not the staging key, so signature verification
  // refuses the installer. The failed report still lands beside job.json, which was given as a
  // bare name, and no handshake is written.
  EXPECT_EQ(run("job.json handshake"), 1);
  EXPECT_EQ(read_text(s.dir / "stderr"),
            "Update installation failed: Installer signature verification failed: The signature was created with a "
            "different key than the one provided\n");
  EXPECT_EQ(read_text(s.dir / "stdout"), "");
  EXPECT_EQ(s.report(), R"({"status":"failed","version":"1.4.0"})");
  EXPECT_FALSE(fs::exists(s.handshake));
}

}  // namespace
}  // namespace tamberlin::updater
