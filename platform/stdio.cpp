/*
 * Reads standard input in chunks into a shared buffer guarded by one mutex and hands out one line
 * per call; bytes after that line stay buffered for the next call. Writes go straight to the
 * descriptors and are retried until every byte is out.
 */
#include "platform/stdio.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/utf8.h"

namespace tamberlin::platform {
namespace {

std::mutex& stdin_mutex() {
  static std::mutex m;
  return m;
}

// Bytes read from the descriptor but not yet handed out as lines.
std::string& stdin_buffer() {
  static std::string buffer;
  return buffer;
}

void write_all_or_die(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also counts as failure, so the loop cannot spin.
    if (n <= 0) {
      if (fd == STDOUT_FILENO) {
        std::string message = std::string("failed writing to standard output: ") + std::strerror(errno) + "\n";
        write_all_or_die(STDERR_FILENO, message);
        // _Exit skips atexit handlers and stream flushing.
        std::_Exit(1);
      }
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

StdinLock::StdinLock() : lock_(stdin_mutex()) {}
StdinLock::~StdinLock() = default;

// The lock argument is never read; it only proves that the caller holds the mutex.
StdinLine read_stdin_line(const StdinLock&) {
  std::string& buffer = stdin_buffer();
  size_t newline = buffer.find('\n');
  bool eof = false;
  while (newline == std::string::npos && !eof) {
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("failed reading standard input: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof = true;
      break;
    }
    size_t before = buffer.size();
    buffer.append(chunk, static_cast<size_t>(n));
    // Searches only the new bytes, since the earlier ones held no newline.
    newline = buffer.find('\n', before);
  }
  std::string line;
  if (newline != std::string::npos) {
    line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
  } else {
    // At end of input, a final line without a newline is still returned; only an empty buffer ends
    // the input.
    if (buffer.empty()) return EndOfInput{};
    line = std::move(buffer);
    buffer.clear();
  }
  // The line is already consumed from the buffer even when it fails this check.
  if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  return line;
}

void write_stdout_line(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  write_all_or_die(STDOUT_FILENO, bytes);
}

void write_stderr_line(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  write_all_or_die(STDERR_FILENO, bytes);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tamberlin::platform
