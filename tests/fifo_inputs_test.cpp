// Every reader of a file that a request, a fixture or an argument names, given a FIFO in
// place of that file: each must answer at once with the text of its own check, never wait
// for a writer. Each reader runs in a forked child that is killed after a second, so a
// reader that blocks fails its row instead of hanging the suite.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/json/json.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/controls/encoder_control.h"
#include "engine/controls/guided_control.h"
#include "engine/controls/windows_control.h"
#include "engine/preparation/diagnostic_decoder.h"
#include "engine/preparation/protobuf_wire.h"
#include "engine/render/mac_fixture.h"
#include "engine/render/tensor_file.h"
#include "engine/render/text_cache.h"
#include "engine/render/text_replay.h"
#include "engine/render/tokenizer.h"
#include "engine/shell/native.h"
#include "engine/shell/service_state.h"
#include "platform/file_io.h"
#include "platform/held_file.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Any success becomes "read", which is no row's expected text, so a reader that accepts the FIFO
// fails its row; a failure yields the error's whole text.
template <typename T>
std::string outcome_text(const Result<T>& result) {
  return result ? std::string("read") : result.error().to_string();
}

// What `read` answered in a forked child, or none when the child had not answered within a
// second (it is killed then).
std::optional<std::string> answer_within_a_second(const std::function<std::string()>& read) {
  // The pipe carries the child's answer; the parent sees end-of-file only once every write end is
  // closed, which is why it closes its own copy before reading.
  int pipe_fds[2];
  // A failed pipe or fork returns a text that matches no row, so the row fails rather than hangs.
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // The child runs `read` in a copy of the test process, writes the text in full over partial
  // writes, then `_exit` ends it without running the copied gtest state's exit handlers.
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string text = read();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      // A failed or zero write stops sending; the parent then holds a shortened answer that fails
      // the comparison.
      if (n <= 0) break;
      done += size_t(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // One deadline for the whole wait: each poll waits only the time left, so an answer arriving in
  // pieces cannot stretch past a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string text;
  bool answered = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // A timeout or a poll error loops back to recompute the time left, and the next round ends the
    // loop once the deadline has passed.
    if (::poll(&ready, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // A read of 0 is end-of-file: the child has exited or closed its end, so the collected text is
    // complete.
    if (n <= 0) {
      answered = true;  // the child finished and closed its end
      break;
    }
    text.append(buffer, size_t(n));
  }
  ::close(pipe_fds[0]);
  // Only a child that did not answer is killed; waitpid then reaps every child so none remains
  // after its row.
  if (!answered) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // nullopt marks a timeout, kept apart from an empty answer.
  if (!answered) return std::nullopt;
  return text;
}

// The listed byte counts are four times the count passed beside them in the rows (4096 for 1024,
// 640000 for 160000), so each listing agrees with its reader's size and only the FIFO is left to
// refuse.
Value artifacts_listing(const std::string& name, uint64_t bytes) {
  Value entry = Value::object();
  entry.push_member("filename", Value::string(name));
  entry.push_member("bytes", Value::unsigned_integer(bytes));
  entry.push_member("sha256", Value::string(std::string(64, '0')));
  Value artifacts = Value::array();
  artifacts.push(std::move(entry));
  Value document = Value::object();
  document.push_member("artifacts", std::move(artifacts));
  return document;
}

// Each row puts a FIFO where its reader expects a file and compares the reader's whole answer; a
// child still waiting after a second is reported as a failure.
TEST(FifoInputs, EveryNamedFileIsRefusedAtOnceWithItsOwnCheck) {
  // The same key names the FIFO and is handed to read_t5_cache, so both point at one cache entry.
  const CacheKey key{};
  struct Row {
    const char* reader;
    std::string fifo;  // where the FIFO stands, inside the row's folder
    std::function<std::string(const fs::path& dir)> read;
    // Only the first "{dir}" is replaced with the row's folder before comparing.
    std::string expected;  // "{dir}" stands for the row's folder
  } rows[] = {
      {"recorded fixture tensor", "guide-native.f32",
       [](const fs::path& dir) {
         return outcome_text(read_mac_artifact(dir, artifacts_listing("guide-native.f32", 4096), "guide-native.f32",
                                               1024));
       },
       "Mac tensor byte count: guide-native.f32"},
      {"guided control fixture receipt", "guided-receipt-mac.json",
       [](const fs::path& dir) {
         // The one folder is passed for every folder argument, so the FIFO sits in whichever of
         // them the receipt is read from.
         return outcome_text(run_guided_control(Catalogue{}, dir, dir, dir, dir / "out", std::nullopt));
       },
       "Not a regular file"},
      {"windows control meta.json", "meta.json",
       [](const fs::path& dir) {
         return outcome_text(run_analysis_windows_control(Catalogue{}, dir, dir, dir, dir / "out"));
       },
       "Not a regular file"},
      {"windows control reference tensor", "converted-window-0.f32",
       [](const fs::path& dir) {
         return outcome_text(load_reference_artifacts(dir, artifacts_listing("converted-window-0.f32", 640000),
                                                      "converted-window-0.f32", 160000));
       },
       "Reference tensor bytes"},
      {"encoder control input", "input.f32",
       [](const fs::path& dir) { return outcome_text(read_encoder_control_input(dir / "input.f32")); },
       "Control input must be F32[1,2,16384]"},
      {"track control request", "request.json",
       [](const fs::path& dir) {
         // The arguments begin with the program name "engine", as a command line would.
         return outcome_text(run_control_mode(
             Catalogue{}, {"engine", "--bundle", dir.string(), "--product-track-control", (dir / "request.json").string(),
                           dir.string(), (dir / "encoder.onnx").string()}));
       },
       "Not a regular file"},
      {"render request file", "request.json",
       [](const fs::path& dir) {
         // A fresh service state per row, built inside the child, so no row's state reaches
         // another.
         ServiceState state = new_service_state();
         return outcome_text(
             run_request_file(Catalogue{}, {"engine", "--bundle", dir.string(), "--request", (dir / "request.json").string()},
                              state));
       },
       "Failed to read request file {dir}/request.json"},
      {"text-cache entry", cache_key_text(key) + ".bin",
       [&key](const fs::path& dir) { return outcome_text(read_t5_cache(TextCache{dir}, key, CancelFlag())); },
       "T5 cache path is not regular"},
      {"text replay metadata", "meta.json",
       [](const fs::path& dir) { return outcome_text(check_text_replay(dir, "prompt", 1, 20, 216)); },
       "Replay metadata too large"},
      {"text replay tensor", "initial-noise.f32",
       [](const fs::path& dir) {
         const TextReplay replay{dir, artifacts_listing("initial-noise.f32", 4096), 1024};
         return outcome_text(load_replay_tensor(replay, "initial-noise.f32"));
       },
       "Replay tensor size mismatch"},
      {"raw tensor file", "latent.f32",
       [](const fs::path& dir) { return outcome_text(read_f32_tensor_file(dir / "latent.f32", 1024)); },
       "Tensor file size mismatch"},
      {"tokenizer", "tokenizer.json",
       [](const fs::path& dir) { return outcome_text(Tokenizer::from_file(dir / "tokenizer.json")); },
       "Cannot read {dir}/tokenizer.json: Not a regular file"},
      {"model file", "dit.onnx",
       [](const fs::path& dir) { return outcome_text(WireReader::open(dir / "dit.onnx")); }, "Not a regular file"},
      {"diagnostic decoder source", "decoder.onnx",
       [](const fs::path& dir) {
         return outcome_text(derive_decoder_diagnostic(dir / "decoder.onnx", dir / "derived.onnx", 4, CancelFlag()));
       },
       "Not a regular file"},
      {"file digest", "source.m4a",
       [](const fs::path& dir) { return outcome_text(sha256_file_hex(dir / "source.m4a")); }, "Not a regular file"},
      {"user audio file", "source.m4a",
       [](const fs::path& dir) { return outcome_text(hold_user_file(dir / "source.m4a")); }, "Not a regular file"},
      {"whole-file reader", "any.json",
       [](const fs::path& dir) { return outcome_text(platform::read_whole_file(dir / "any.json")); },
       "Not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reader);
    // The folder is named by the row's index, e.g. "fifo-2" for the third row, so rows whose FIFOs
    // share a name (request.json, meta.json, source.m4a) get separate folders.
    const fs::path dir = testing::test_temp_dir(std::string("fifo-") + std::to_string(&row - rows));
    // ASSERT ends the whole test if the FIFO cannot be made, since every later row would then read
    // something else.
    ASSERT_EQ(::mkfifo((dir / row.fifo).c_str(), 0600), 0);
    std::string expected = row.expected;
    // 5 is the length of "{dir}"; e.g. "Failed to read request file {dir}/request.json" becomes
    // the full path under this row's folder.
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.string());
    const std::optional<std::string> answer = answer_within_a_second([&] { return row.read(dir); });
    if (!answer) {
      // A blocked reader fails only its own row; the loop goes on so the others are still checked.
      ADD_FAILURE() << "still waiting on the FIFO after a second";
      continue;
    }
    // Exact equality: the expected text is the reader's whole message, not a prefix.
    EXPECT_EQ(*answer, expected);
  }
}

}  // namespace
}  // namespace tamberlin
