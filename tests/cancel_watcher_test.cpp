/*
 * Tests the stdin cancel watcher by running it in forked children fed through a pipe, reading the
 * flag's state back from each child's exit code. Also checks that copies of a CancelFlag share one
 * state. That state stays set after repeated requests, and check_preparation_cancelled turns it
 * into an error.
 */
#include "engine/shell/cancel_watcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlin {
namespace {

// Runs the watcher in a child process whose standard input holds `input`; true when
// the watcher set the flag before it stopped.
bool watcher_cancels(const std::string& input) {
  // The child takes the read end as stdin and closes both originals. Once the parent closes its
  // write end, the watcher then sees end of input and returns.
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    CancelFlag flag = new_cancel_flag();
    watch_stdin_for_cancel(flag);
    // Exit code 10 means cancelled and 20 means not; _exit keeps the forked copy of the test
    // runner from running exit handlers.
    _exit(flag.is_cancelled() ? 10 : 20);
  }
  close(fds[0]);
  if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE() << "write";
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 10;
}

TEST(CancelWatcher, SetsTheFlagOnlyForTheExactLine) {
  struct Case {
    std::string input;
    bool cancels;
  };
  // A bare "cancel" line counts with LF, CRLF or no terminator, and later lines are ignored.
  // Spacing or case changes do not count, and a raw-byte line ahead of "cancel" must leave the
  // flag clear.
  const Case cases[] = {
      {"cancel\n", true},
      {"cancel\r\n", true},
      {"cancel", true},
      {"progress\n\ncancel\nignored", true},
      {" cancel\ncancel \nCancel\n", false},
      {"", false},
      {"\xff\xfe\ncancel\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(watcher_cancels(c.input), c.cancels) << c.input;
}

TEST(CancelFlag, CopiesShareOneFlagThatStaysSet) {
  CancelFlag flag = new_cancel_flag();
  CancelFlag copy = flag;
  // Before any request the check passes, and checking twice does not change that.
  EXPECT_TRUE(check_preparation_cancelled(flag));
  EXPECT_TRUE(check_preparation_cancelled(flag));
  // Requested through the copy, twice; the original sees it, and the error repeats on each later
  // check.
  request_cancel(copy);
  request_cancel(copy);
  EXPECT_TRUE(is_cancelled(flag));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(check_preparation_cancelled(flag).error().to_string(), "Model preparation cancelled");
}

}  // namespace
}  // namespace tamberlin
