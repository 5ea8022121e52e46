/*
 * Helpers for the control tests: paths into the fixture folder set at build time, its parsed
 * expected.json files, and a ControlsFixture built from the listening fixture. The catalogue gets
 * the fixtures' encoder pin and is written to a file before the fixture is returned. Also reads a
 * control's JSON output lines, hashes files and removes a passing test's scratch folder.
 */
#include "tests/support/control_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine/catalogue/digest.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/files.h"
#include "tests/support/ort_test_bundle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/track_fixture.h"

namespace tamberlin::testing {

namespace fs = std::filesystem;

fs::path control_fixture(const std::string& relative) { return fs::path(TAMBERLIN_CONTROL_FIXTURE_DIR) / relative; }

json::Value control_expectations(const std::string& part) {
  auto parsed = json::parse(read_file_bytes(control_fixture(part + "/expected.json")));
  EXPECT_TRUE(parsed.has_value()) << part;
  // A parse failure marks the test failed but returns an empty object, so the caller carries on.
  return parsed ? *parsed : json::Value::object();
}

ControlsFixture make_controls_fixture(const fs::path& root, bool with_runtime) {
  ControlsFixture f;
  ListeningFixture listening = make_listening_fixture(root);
  f.root = root;
  f.matching = listening.pack;
  f.catalogue = listening.catalogue;
  // The encoder pin takes the size and digest of the fixtures' encoder.onnx. It has to be set
  // before write_catalogue_file, or the written file would lack it.
  f.catalogue.tool_files[size_t(AudioToolKind::EncoderSmallMusic)] =
      std::vector<PackFile>{pin_of("encoder.onnx", read_file_bytes(control_fixture("encoder/encoder.onnx")))};
  f.catalogue_env = write_catalogue_file(f.catalogue, root / "controls-catalogue.json");
  f.bundle = with_runtime ? make_ort_bundle("controls") : (root / "bundle").string();
  // Runs last, after every fixture file is written, so the verifier can cache them.
  let_file_times_settle();
  return f;
}


std::string sha256_of_file(const fs::path& path) { return sha256_hex(read_file_bytes(path)); }

void remove_test_temp_dir_if_passed() {
  // HasFailure covers only the test that is running.
  if (::testing::Test::HasFailure()) return;
  std::error_code ec;
  fs::remove_all(test_temp_dir(), ec);
}

std::vector<json::Value> output_lines(const std::string& out) {
  std::vector<json::Value> lines;
  std::istringstream in(out);
  // One JSON value per line; a line that does not parse fails the test and is left out of the
  // result.
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (parsed) lines.push_back(std::move(*parsed));
  }
  return lines;
}

}  // namespace tamberlin::testing
