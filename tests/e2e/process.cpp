/*
 * Starts a child with fork and execve, its three standard streams piped to the parent, and offers
 * two ways to drive it. run_process writes all input and gathers stdout and stderr in one poll
 * loop until both output pipes close or the child stays silent too long, then reaps it.
 * InteractiveProcess keeps the pipes open so a test can send text and read replies line by line;
 * finish closes stdin, drains both outputs and reaps. Both use spawn, which builds argv and an
 * environment of the parent's entries followed by the extra ones, and both decode exit code and
 * signal from waitpid.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace tamberlin::testing {

namespace {

// The parent's ends of a child's three standard streams.
struct ChildPipes {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` with pipes on all three streams and the environment plus `env`.
ChildPipes spawn(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipes out of other programs; dup2 clears the flag on descriptors 0, 1
  // and 2, so the child still has its three streams after execve.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // With SIGPIPE ignored, writing to a pipe whose reader is gone returns EPIPE instead of ending
  // the test; the ignored disposition is also inherited by the child across fork and execve.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_text, which stays alive until execve in the same scope.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // Nothing is removed, so a name already set in the parent environment appears twice.
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv and envp are built before fork, so the child only calls dup2, execve and _exit.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Status 127 is what the parent sees when execve fails.
    _exit(127);
  }
  // The parent closes the child's ends so its reads see end of file once the child exits and the
  // child sees end of input when in[1] is closed.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return ChildPipes{pid, in[1], out[0], err[0]};
}

}  // namespace

// A child that writes nothing for this long is given up on (sanitizer builds run slower and
// scale the limit).
#ifndef TAMBERLIN_TEST_TIMEOUT_SCALE
#define TAMBERLIN_TEST_TIMEOUT_SCALE 1
#endif
// For example a scale of 3 gives 180000 ms.
constexpr int kSilenceLimitMs = 60000 * TAMBERLIN_TEST_TIMEOUT_SCALE;

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const ProcessOptions& options) {
  ChildPipes child = spawn(program, args, options.env);
  pid_t pid = child.pid;
  // The child's later writes to stdout then fail with EPIPE, since it inherits the ignored
  // SIGPIPE.
  if (options.close_stdout_early) {
    close(child.out);
    child.out = -1;
  }

  ProcessResult result;
  size_t written = 0;
  int in_fd = child.in;
  // Empty input closes stdin at once so a child reading it sees end of file immediately.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Non-blocking writes let the loop go back to reading output, so neither side stalls on a full
    // pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = child.out;
  int err_fd = child.err;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // A timeout or a poll error ends the loop; the child is still awaited by waitpid below.
    if (poll(fds, n, kSilenceLimitMs) <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Any error other than EAGAIN, such as EPIPE after the child closed stdin, counts all
        // input as sent so stdin is closed.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      // A hang-up also sets revents; read then returns 0 and the stream is closed and dropped from
      // the loop.
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // Stdin may still be open if output ended before all input was written.
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult run_engine(const std::vector<std::string>& args, const std::string& input,
                         const ProcessOptions& options) {
  return run_process(TAMBERLIN_ENGINE_EXE, args, input, options);
}

std::string fresh_dir(const std::string& name) {
  // Any earlier contents are deleted before the folder is created again.
  std::filesystem::path dir = std::filesystem::path(TAMBERLIN_BINARY_DIR) / "test-tmp" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace tamberlin::testing

namespace tamberlin::testing {

InteractiveProcess::InteractiveProcess(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
  ChildPipes child = spawn(program, args, env);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
}

InteractiveProcess::~InteractiveProcess() {
  // finish sets pid_ to -1, so an explicit finish is not repeated here.
  if (pid_ > 0) finish();
}

void InteractiveProcess::send(const std::string& text) {
  size_t done = 0;
  // Blocking writes; an error or a zero-byte write stops sending silently.
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> InteractiveProcess::read_line() {
  for (;;) {
    // Bytes after the first newline stay in pending_ for the next call.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd fd{out_, POLLIN, 0};
    // The limit is a fixed 60 seconds and does not use the scale applied to kSilenceLimitMs.
    if (poll(&fd, 1, 60000) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    // At end of output or on error, a partial line without "\n" stays in pending_ and finish
    // returns it at the start of out.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

ProcessResult InteractiveProcess::finish() {
  ProcessResult result;
  // Stdin is closed before draining so a child that waits for end of input can finish and close
  // its outputs.
  if (in_ >= 0) close(in_);
  in_ = -1;
  result.out = std::move(pending_);
  char buf[4096];
  ssize_t n;
  while ((n = read(out_, buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  while ((n = read(err_, buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
  close(out_);
  close(err_);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace tamberlin::testing
