// The "--bundle" control modes as the shell runs them: arguments fetched in order with their
// display names, the track controls' admission checks, and their final event line.
#include <gtest/gtest.h>

#include "tests/e2e/process.h"
#include "tests/support/catalogue_fixture.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;

// Builds a guided_render request with request_id 7. The seconds text is spliced in as raw JSON, so
// "10.5" becomes a fractional number. Model and source are spliced into strings without escaping,
// so they must hold no quotes or backslashes. The defaults give the request the tests treat as
// admitted, and each other request changes one field.
std::string guided_request(const std::string& seconds, const std::string& model = "small-music",
                           const std::string& source = "/tmp/track.wav") {
  return R"({"schema":"tamberlin.track-service/1","request_id":7,"source":")" + source +
         R"(","operation":"guided_render","model":")" + model + R"(","offset":0,"seconds":)" + seconds +
         R"(,"strength":0.5,"prompt":"calm piano","seed":3,"directory":"/tmp/out"})";
}

// One refusal: the mode and its arguments, and the exact standard-error text expected without the
// trailing newline.
struct Case {
  std::vector<std::string> args;  // after "--bundle <folder>"
  std::string err;
};

TEST(ControlModes, MissingArgumentsAreNamedInFetchOrder) {
  // Each mode fetches its arguments in order and names the first one that is absent. Every prefix
  // of a mode's list therefore maps to the next name; for example, --encoder-control with e and i
  // given stops at "output F32".
  const Case cases[] = {
      {{"--decode-control"}, "source audio"},
      {{"--decode-control", "a.wav"}, "decode output directory"},
      {{"--guided-control"}, "model directory"},
      {{"--guided-control", "m"}, "Mac fixture directory"},
      {{"--guided-control", "m", "f"}, "control output directory"},
      {{"--encoder-control"}, "encoder model"},
      {{"--encoder-control", "e"}, "input F32"},
      {{"--encoder-control", "e", "i"}, "output F32"},
      {{"--encoder-control", "e", "i", "o"}, "receipt"},
      {{"--analysis-control"}, "source audio"},
      {{"--analysis-control", "a"}, "matching directory"},
      {{"--analysis-control", "a", "m"}, "pooled F32 output"},
      {{"--analysis-windows-control"}, "matching files"},
      {{"--analysis-windows-control", "m"}, "converted Mac windows"},
      {{"--analysis-windows-control", "m", "w"}, "Mac embedding/features"},
      {{"--analysis-windows-control", "m", "w", "e"}, "new output directory"},
      {{"--analysis-starters-control"}, "matching files"},
      {{"--analysis-starters-control", "m"}, "starter source directory"},
      {{"--analysis-starters-control", "m", "s"}, "new output directory"},
      {{"--ort-control"}, "request JSON"},
      {{"--t5-cache-control"}, "request JSON"},
      {{"--product-track-control"}, "request JSON"},
      {{"--external-track-control"}, "request JSON"},
  };
  for (const Case& c : cases) {
    // Every case runs under the same bundle prefix, so only the mode arguments differ between
    // cases.
    std::vector<std::string> args = {"--bundle", "/tmp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Feeds the same start line as every other run, so the refusal can only come from the mode's
    // own arguments.
    ProcessResult r = run_engine(args, "start\n");
    // The mode name and the argument count tag a failure, since several cases share one mode.
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(r.err, c.err + "\n") << c.args[0] << " " << c.args.size();
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(ControlModes, TrackControlsCheckTheRequestBeforeTheJob) {
  ScratchDir dir;
  const fs::path admitted = dir / "admitted.json", longer = dir / "longer.json", medium = dir / "medium.json",
                 broken = dir / "broken.json";
  // admitted keeps the defaults. longer differs only in seconds (10.5) and medium only in model,
  // so each trips one admission rule while everything else stays admitted.
  write_file(admitted, guided_request("10"));
  write_file(longer, guided_request("10.5"));
  write_file(medium, guided_request("10", "medium"));
  write_file(broken, "{\"schema\":");
  const std::string a = admitted.string(), l = longer.string(), m = medium.string();
  // Cases follow the order of the checks, each giving just enough arguments to pass the earlier
  // ones. A request is refused for a too-long duration or another model only once five arguments
  // are present. "-" or an absent noise argument counts as missing noise. The mask is parsed as an
  // unsigned integer too narrow for 256, so -1, an empty string or a flag word fail as non-digits.
  const Case cases[] = {
      // The request file is read and parsed first.
      {{"--product-track-control", (dir / "missing.json").string()}, "No such file or directory (os error 2)"},
      {{"--ort-control", broken.string()}, "EOF while parsing a value at line 1 column 10"},
      // Pinned-noise controls: models and encoder first, then admission, then the noise folder.
      {{"--ort-control", a}, "model directory"},
      {{"--t5-cache-control", a, "models"}, "encoder model"},
      {{"--t5-cache-control", l, "models", "enc", "noise"}, "ORT option control is admitted only for Small CPU10s"},
      {{"--ort-control", m, "models", "enc", "noise"}, "ORT option control is admitted only for Small CPU10s"},
      {{"--ort-control", a, "models", "enc"}, "ORT control requires exact admitted Mac noise"},
      {{"--ort-control", a, "models", "enc", "-", "3"}, "ORT control requires exact admitted Mac noise"},
      {{"--ort-control", a, "models", "enc", "noise"}, "ORT mask0..7"},
      {{"--ort-control", a, "models", "enc", "noise", "8"}, "ORT control mask must be0..7"},
      {{"--ort-control", a, "models", "enc", "noise", "256"}, "number too large to fit in target type"},
      {{"--ort-control", a, "models", "enc", "noise", "-1"}, "invalid digit found in string"},
      {{"--ort-control", a, "models", "enc", "noise", ""}, "cannot parse integer from empty string"},
      {{"--ort-control", a, "models", "enc", "noise", "--compare-decoder"}, "invalid digit found in string"},
      // The external control checks admission, noise and its target folder before anything else.
      {{"--external-track-control", l}, "External control is Small CPU10s only"},
      {{"--external-track-control", a}, "External control requires exact admitted noise"},
      {{"--external-track-control", a, "models", "enc", "-"}, "External control requires exact admitted noise"},
      {{"--external-track-control", a, "models", "enc", "noise"}, "New isolated external directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--bundle", "/tmp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_engine(args, "start\n");
    std::string shown;
    // Joins every argument so a failing case is identified by its whole command line.
    for (auto& x : c.args) shown += x + " ";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, c.err + "\n") << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(ControlModes, AFailedTrackControlEndsWithOneFailedLine) {
  ScratchDir dir;
  const fs::path request = dir / "request.json";
  // An empty source with no noise argument is reported as the empty source, so this control
  // validates the request before it needs its later arguments.
  write_file(request, guided_request("12", "small-music", ""));
  ProcessResult r = run_engine({"--bundle", "/tmp", "--product-track-control", request.string(), "models", "enc"},
                               "start\n");
  EXPECT_EQ(r.status, 1);
  // A refusal after the request is known prints exactly one failed event carrying the request's id
  // 7 and an invalid_request code, and repeats the message alone on standard error.
  EXPECT_EQ(r.out,
            "{\"event\":\"failed\",\"request_id\":7,\"error\":{\"code\":\"invalid_request\","
            "\"message\":\"Choose an audio file.\"}}\n");
  EXPECT_EQ(r.err, "Choose an audio file.\n");
}

}  // namespace
}  // namespace tamberlin::testing
