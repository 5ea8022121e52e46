// The engine's command line, supervisor handshake and service loop, run as a real process.
#include <gtest/gtest.h>

#include "tests/e2e/process.h"

namespace tamberlin::testing {
namespace {

// The exact stderr for any command line the engine cannot take as a mode, written with nothing on
// stdout.
const std::string kUsageLine =
    "usage: tamberlin-engine --bundle <prepared native directory> --request <request.json>\n";
// The single line the service prints after a passing handshake, before it reads any command.
const std::string kReady =
    R"({"event":"service_ready","schema":"tamberlin.native-service/1","track_schema":"tamberlin.track-service/1","track_operations":["tempo","analyze","match","encode_guide","guided_render"]})"
    "\n";

struct ModeCase {
  std::vector<std::string> args;
  std::string input;
  std::string err;
};

TEST(EngineCommandLine, RefusalsWriteOneLineAndExitOne) {
  // Each case names the first missing or bad item. Flags are case-sensitive, an unknown flag or a
  // doubled --serve without --bundle gets the usage line, and the proof length is refused on both
  // sides of 2..64 (0, 1 and 65) or when it is not a number.
  const ModeCase cases[] = {
      {{}, "", kUsageLine},
      {{"--bundle"}, "", kUsageLine},
      {{"--bundle", "/tmp"}, "start\n", kUsageLine},
      {{"--bundle", "/tmp", "--Serve"}, "start\n", kUsageLine},
      {{"--bundle", "/tmp", "--play"}, "start\n", kUsageLine},
      {{"--serve", "/tmp", "--serve"}, "start\n", kUsageLine},
      {{"--install-tool"}, "", "data root\n"},
      {{"--install-tool", "/tmp/r"}, "", "Unknown audio tool\n"},
      {{"--install-tool", "/tmp/r", "encoder-medium"}, "", "Unknown audio tool\n"},
      {{"--install-model", "/tmp/r"}, "", "Unknown model\n"},
      {{"--install-model", "/tmp/r", "Medium"}, "", "Unknown model\n"},
      {{"--export-math"}, "", "bundle\n"},
      {{"--export-math", "/tmp/b"}, "", "output\n"},
      {{"--decode-proof", "/tmp/b"}, "", "models\n"},
      {{"--decode-proof", "/tmp/b", "/tmp/m", "65"}, "", "Proof length must be 2..64\n"},
      {{"--decode-proof", "/tmp/b", "/tmp/m", "1"}, "", "Proof length must be 2..64\n"},
      {{"--decode-proof", "/tmp/b", "/tmp/m", "0"}, "", "Proof length must be 2..64\n"},
      {{"--decode-proof", "/tmp/b", "/tmp/m", "8x"}, "", "invalid digit found in string\n"},
      {{"--bundle", "/tmp", "--serve", "--replay"}, "start\n", "Replay directory\n"},
      {{"--bundle", "/tmp", "--request"}, "start\n", "request\n"},
      {{"--bundle", "/tmp", "--request", "/nonexistent/request.json"}, "start\n",
       "Failed to read request file /nonexistent/request.json\n"},
  };
  // Every refusal must exit 1, write exactly its one stderr line and print nothing on stdout.
  for (const ModeCase& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    ProcessResult r = run_engine(c.args, c.input);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(EngineHandshake, OnlyExactStartPasses) {
  struct Case {
    std::string input;
    bool passes;
  };
  // A bare "start" at end of input passes, and so does "start\r\n". A trailing space, a capital
  // letter, a lone "\r", empty input or a blank line before "start" all fail.
  const Case cases[] = {
      {"start\n", true},       {"start\r\n", true},    {"start", true},
      {"start \n", false},     {"Start\n", false},     {"start\r", false},
      {"", false},             {"\nstart\n", false},
  };
  for (const Case& c : cases) {
    // A passing handshake followed by no commands prints only the ready line and exits 0 at end of
    // input.
    ProcessResult r = run_engine({"--bundle", "/tmp", "--serve"}, c.input);
    if (c.passes) {
      EXPECT_EQ(r.status, 0) << c.input;
      EXPECT_EQ(r.out, kReady) << c.input;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1) << c.input;
      EXPECT_EQ(r.out, "") << c.input;
      EXPECT_EQ(r.err, "Missing Job Object supervisor handshake\n") << c.input;
    }
  }
  // Invalid UTF-8 is refused with the stream's own error, not the handshake message.
  ProcessResult bad_bytes = run_engine({"--bundle", "/tmp", "--serve"}, "st\xff\xfe\n");
  EXPECT_EQ(bad_bytes.status, 1);
  EXPECT_EQ(bad_bytes.err, "stream did not contain valid UTF-8\n");
}

TEST(EngineServiceLoop, AnswersEachCommandInOrder) {
  // Five lines that are not objects with a known string command each get the unknown-command
  // error. A render without a request echoes its request_id as written: 7, null and 1.50.
  // Surrounding whitespace and a repeated key are accepted. prepare_model reports its own field
  // errors, and the release after shutdown is never answered.
  const std::string input =
      "start\n"
      "{\"command\":\"release\"}\n"
      "5\n[]\n{\"command\":1}\n{\"command\":\"Release\"}\n{}\n"
      "{\"command\":\"render\",\"request_id\":7}\n"
      "{\"command\":\"render\"}\n"
      "{\"command\":\"render\",\"request_id\":1.50}\n"
      "  {\"command\":\"release\", \"command\":\"release\"}\t\r\n"
      "{\"command\":\"prepare_model\",\"model\":\"medium\"}\n"
      "{\"command\":\"prepare_model\",\"stage\":7,\"model\":\"medium\"}\n"
      "{\"command\":\"prepare_model\",\"stage\":\"/tmp\",\"model\":\"large\"}\n"
      "{\"command\":\"shutdown\"}\n"
      "{\"command\":\"release\"}\n";
  ProcessResult r = run_engine({"--bundle", "/tmp", "--serve", "--text-cache"}, input);
  const std::string unknown = R"({"event":"error","message":"Unknown native service command"})"
                              "\n";
  const std::string render_error = "invalid type: null, expected struct Request";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // One answer per command, in input order, ending with the shutdown event.
  EXPECT_EQ(r.out, kReady + "{\"event\":\"released\"}\n" + unknown + unknown + unknown + unknown + unknown +
                       "{\"event\":\"error\",\"request_id\":7,\"message\":\"" + render_error + "\"}\n" +
                       "{\"event\":\"error\",\"request_id\":null,\"message\":\"" + render_error + "\"}\n" +
                       "{\"event\":\"error\",\"request_id\":1.50,\"message\":\"" + render_error + "\"}\n" +
                       "{\"event\":\"released\"}\n" +
                       "{\"event\":\"model_preparation_failed\",\"message\":\"missing field `stage`\"}\n" +
                       "{\"event\":\"model_preparation_failed\",\"message\":\"invalid type: number, expected path string\"}\n" +
                       "{\"event\":\"model_preparation_failed\",\"message\":\"unknown variant `large`, expected `small-music` or `medium`\"}\n" +
                       "{\"event\":\"shutdown\"}\n");
}

TEST(EngineServiceLoop, UnreadableLinesEndTheServiceWithoutAnEvent) {
  struct Case {
    std::string line;
    std::string err;
  };
  // A line that is not valid JSON ends the service: status 1, only the ready line on stdout, the
  // parse error on stderr, and the release after it never runs. 128 nested arrays reach the
  // recursion limit at column 128.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0\n"},
      {"cancel", "expected value at line 1 column 1\n"},
      {"{\"command\":\"release\"} x", "trailing characters at line 1 column 23\n"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run_engine({"--bundle", "/tmp", "--serve"}, "start\n" + c.line + "\n{\"command\":\"release\"}\n");
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, kReady) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
}

TEST(EngineServiceLoop, EndOfInputEndsQuietlyWithSuccess) {
  // The last command has no newline yet is still answered; end of input then exits 0 with no
  // shutdown event.
  ProcessResult r = run_engine({"--bundle", "/tmp", "--serve"}, "start\n{\"command\":\"release\"}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kReady + "{\"event\":\"released\"}\n");
}

TEST(EngineServiceLoop, ClosedStandardOutputIsAnErrorNotACrash) {
  // close_stdout_early makes the engine's writes fail; it must report this on stderr and exit 1
  // rather than be ended by a signal.
  ProcessOptions options;
  options.close_stdout_early = true;
  ProcessResult r = run_engine({"--bundle", "/tmp", "--serve"}, "start\n{\"command\":\"release\"}\n", options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed writing to standard output"), std::string::npos) << r.err;
}

TEST(EngineServiceLoop, UnreadableTrackRequestsAskForAnAudioFile) {
  // A track command with no request is answered with request_id 0, while a request whose source is
  // a number keeps its id 12; both get the same invalid_request error.
  const std::string input =
      "start\n"
      "{\"command\":\"track\"}\n"
      "{\"command\":\"track\",\"request\":{\"request_id\":12,\"source\":5}}\n";
  ProcessResult r = run_engine({"--bundle", "/tmp", "--serve"}, input);
  EXPECT_EQ(r.status, 0);
  const std::string error = R"("error":{"code":"invalid_request","message":"Choose an audio file."}})";
  EXPECT_EQ(r.out, kReady + R"({"event":"failed","request_id":0,)" + error + "\n" +
                       R"({"event":"failed","request_id":12,)" + error + "\n");
}

TEST(EngineServiceLoop, TrackCommandsAnswerOneFinalEventWithTheRequestId) {
  // The largest uint64 id is echoed unchanged. 2^64, which overflows it, and 12.0, which is
  // written as a float, fall back to 0, as does a missing request.
  const std::string input =
      "start\n"
      "{\"command\":\"track\"}\n"
      "{\"command\":\"track\",\"request\":{\"request_id\":18446744073709551615}}\n"
      "{\"command\":\"track\",\"request\":{\"request_id\":18446744073709551616}}\n"
      "{\"command\":\"track\",\"request\":{\"request_id\":12.0}}\n";
  ProcessResult r = run_engine({"--bundle", "/tmp", "--serve"}, input);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> ids;
  const std::string key = "\"event\":\"failed\",\"request_id\":";
  size_t at = 0;
  // Collects the text after each failed event's request_id key, up to the next comma.
  while ((at = r.out.find(key, at)) != std::string::npos) {
    at += key.size();
    ids.push_back(r.out.substr(at, r.out.find(',', at) - at));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "18446744073709551615", "0", "0"}));
}

}  // namespace
}  // namespace tamberlin::testing
