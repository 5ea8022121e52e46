/*
 * Runs one install from a job file. helper_main reads the job and configuration; run_install then
 * checks the job, holds and verifies the installer, and writes "ready" to the handshake file. It
 * next waits for the parent application to exit, verifies again and launches the verified bytes.
 * The installer stays held from the first verification through the launch, and the second
 * verification follows the wait, so the bytes run are those checked last. Once run_install has
 * returned, a report beside the job file records success or failure.
 */
#include "update_helper/install_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "update_helper/installer_verify.h"
#include "update_helper/locked_installer.h"
#include "update_helper/parent_process.h"
#include "update_helper/unique_fd.h"

namespace tamberlin::updater {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Reads until end of file, retrying reads that a signal interrupted.
Result<std::string> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Loops because write may take only part of the bytes; interrupted writes are retried.
Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates or truncates the file and writes the bytes.
Result<> write_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (int error = fd.reset(); error != 0) return fail(os_error(error));
  return {};
}

// The report goes in under a staging name and is renamed into place, so the application
// never reads half a report.
void write_report(const std::string& job_path, std::string_view report) {
  // Job "/var/u/job.json" gives "/var/u/last-install.json", "job.json" gives the current
  // directory, and "/job.json" gives "/last-install.json". Trailing slashes are dropped first.
  std::string_view trimmed = job_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(trimmed.substr(0, slash == 0 ? 1 : slash));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::string target = folder + "last-install.json";
  // The process id in the staging name keeps two helpers from writing the same temporary file.
  std::string staging = folder + ".last-install.json." + std::to_string(::getpid()) + ".tmp";
  // Failures are not reported; the staging file is removed so no temporary file is left behind.
  if (write_file(staging, report) && ::rename(staging.c_str(), target.c_str()) == 0) return;
  ::unlink(staging.c_str());
}

// The handle is closed whatever the wait gave, and a close failure is returned ahead of a timeout.
Result<> wait_for_parent(ParentProcess& parent, int timeout_ms) {
  ParentProcess::Wait outcome = parent.wait(timeout_ms);
  if (auto closed = parent.close(); !closed) return closed;
  if (outcome != ParentProcess::Wait::Exited) return fail("App did not quit; installation cancelled");
  return {};
}

}  // namespace

// "C:\x" and "c:/x" pass, as do "\\?\C:\x", "//./x" and "\\srv\share". "\\srv", "\\srv\",
// "\\srv\\share", "C:x" and "/x" fail.
bool is_absolute_install_dir(std::string_view dir) {
  if (dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) && dir[1] == ':' &&
      is_separator(dir[2]))
    return true;
  if (dir.size() >= 4 && is_separator(dir[0]) && is_separator(dir[1]) && (dir[2] == '?' || dir[2] == '.') &&
      is_separator(dir[3]))
    return true;
  // \\server\share: a server name and a share name.
  if (dir.size() >= 3 && is_separator(dir[0]) && is_separator(dir[1]) && !is_separator(dir[2])) {
    size_t sep = dir.find_first_of("\\/", 2);
    return sep != std::string_view::npos && sep + 1 < dir.size() && !is_separator(dir[sep + 1]);
  }
  return false;
}

std::string install_report(bool installed, const SemVer& version) {
  return std::string("{\"status\":\"") + (installed ? "installed" : "failed") + "\",\"version\":\"" +
         version.to_string() + "\"}";
}

Result<> run_install(const Config& config, const InstallJob& job, const std::string& handshake_path,
                     const InstallHooks& hooks) {
  // 1-3: the job itself.
  if (job.parent_pid == 0 || job.parent_pid == static_cast<uint32_t>(::getpid())) return fail("Invalid updater parent");
  if (!is_absolute_install_dir(job.install_dir) || job.install_dir.find('\0') != std::string::npos)
    return fail("Invalid install directory");
  // The job must name exactly the version built into this helper.
  auto helper_version = parse_semver(HELPER_VERSION);
  if (!helper_version || !(*helper_version == job.current_version))
    return fail("Updater job version differs from installed helper");

  // 4-7: hold the installer; it stays held until this function returns.
  auto installer = LockedInstaller::open(job.staged.path);
  if (!installer) return std::unexpected(installer.error());

  // 8: first verification.
  if (auto first = verify_staged_installer(*installer, config, job, job.current_version); !first)
    return std::unexpected(first.error());

  // 9-11: handle on the application, handshake, wait for it to end.
  auto parent = ParentProcess::open(job.parent_pid);
  if (!parent) return std::unexpected(parent.error());
  // On a failed handshake the parent handle is still closed, and the write error is returned, not
  // the close result.
  if (auto ready = write_file(handshake_path, "ready"); !ready) {
    (void)parent->close();
    return ready;
  }
  if (auto waited = wait_for_parent(*parent, hooks.parent_exit_timeout_ms); !waited) return waited;

  // 12: second verification; its bytes are the ones run.
  auto image = verify_staged_installer(*installer, config, job, job.current_version);
  if (!image) return std::unexpected(image.error());

  // 13: run the installer and wait for it.
  InstallerCommand command{installer->canonical_path(), {"/P", "/R", "/D=" + job.install_dir}};
  // The launcher gets the bytes from the second verification and the held installer's path. A
  // missing exit code and a nonzero one give different messages.
  auto exit_code = hooks.launch(*image, command);
  if (!exit_code) return std::unexpected(exit_code.error());
  if (!exit_code->has_value()) return fail("Installer failed (exit None)");
  if (**exit_code != 0) return fail("Installer failed (exit Some(" + std::to_string(**exit_code) + "))");
  return {};
}

int helper_main(std::span<const std::string> args, const HelperHooks& hooks) {
  auto report_failure = [](const Error& error) {
    std::string line = "Update installation failed: " + error.to_string() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  };
  // Exactly two arguments are needed: the job file path and the handshake file path.
  if (args.size() != 2) return report_failure(Error("Expected job and handshake paths"));
  auto bytes = read_whole_file(args[0]);
  if (!bytes) return report_failure(bytes.error());
  auto job = parse_install_job(*bytes);
  if (!job) return report_failure(job.error());
  auto config = hooks.load_config();
  if (!config) return report_failure(config.error());

  auto outcome = run_install(*config, *job, args[1], hooks.install);
  // The report is written after both success and failure of run_install, but not when the
  // arguments, job or configuration fail earlier. Its version is the staged update's.
  write_report(args[0], install_report(outcome.has_value(), job->staged.update.version));
  if (!outcome) return report_failure(outcome.error());
  return 0;
}

}  // namespace tamberlin::updater
