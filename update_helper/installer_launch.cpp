/*
 * Runs an in-memory installer image as a child process. The bytes are copied into an anonymous
 * memory file that is then sealed against writes and size changes, and the child executes that
 * descriptor. A close-on-exec pipe tells the parent whether the exec failed: a successful exec
 * closes the child's write end with nothing sent, while a failed one sends its errno. The parent
 * reads the pipe once, then reaps the child and turns its wait status into an exit code or no
 * value.
 */
#include "update_helper/installer_launch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "update_helper/unique_fd.h"

extern char** environ;

namespace tamberlin::updater {
namespace {

// Short writes resume from `done` and EINTR retries. Seals are added only after the full copy, so
// the contents can no longer change or be resized, and F_SEAL_SEAL stops any later change to the
// seals.
Result<UniqueFd> sealed_image(std::span<const uint8_t> image) {
  UniqueFd fd(::memfd_create("tamberlin-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(os_error(errno));
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd.get(), image.data() + done, image.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return fail(os_error(errno));
  return fd;
}

// Retries only when a signal interrupts waitpid; the raw status is returned for the WIF macros.
Result<int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return status;
}

}  // namespace

Result<std::optional<int32_t>> run_installer_image(std::span<const uint8_t> image, const InstallerCommand& command) {
  // A string with an embedded nul would be cut short by c_str() in argv, so it is refused before
  // any descriptor or process is created.
  if (command.program.find('\0') != std::string::npos) return fail("nul byte found in provided data");
  for (const auto& arg : command.arguments)
    if (arg.find('\0') != std::string::npos) return fail("nul byte found in provided data");

  auto fd = sealed_image(image);
  if (!fd) return std::unexpected(fd.error());
  // argv points into `command`'s strings, which must stay alive until fexecve; the const_cast only
  // matches the exec signature.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  // O_CLOEXEC on both ends means a successful fexecve closes the child's write end, leaving the
  // pipe with no writer.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return fail(os_error(errno));
  if (pid == 0) {
    // An interpreter named on a "#!" line reads the image through /proc/self/fd, so the
    // descriptor must survive the exec.
    ::fcntl(fd->get(), F_SETFD, 0);
    ::fexecve(fd->get(), argv.data(), environ);
    // errno is saved before write can change it; exit code 127 marks a failed exec.
    int error = errno;
    (void)!::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // The parent's own write end must be closed, or the read below would never see end of file after
  // a successful exec and would block.
  report_write.reset();
  int exec_error = 0;
  ssize_t got;
  do {
    // Gets sizeof(int) bytes when the exec failed, and 0 (end of file) when it succeeded.
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  // The child is reaped even when the exec failed, so no zombie is left.
  auto status = wait_child(pid);
  if (!status) return std::unexpected(status.error());
  // A reported exec error wins over the child's 127 exit status.
  if (got == static_cast<ssize_t>(sizeof exec_error)) return fail(os_error(exec_error));
  // A signal or any other non-exit status becomes an empty optional.
  if (WIFEXITED(*status)) return std::optional<int32_t>(WEXITSTATUS(*status));
  return std::optional<int32_t>();
}

}  // namespace tamberlin::updater
