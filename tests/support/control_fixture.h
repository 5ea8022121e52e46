// Verification-control fixtures: the reference folders that
// tests/fixtures/make_control_fixtures.py writes at build time with what each control must
// produce for them, a test engine whose catalogue pins the stand-in MusicCoCa pack, the stand-in
// guide encoder and the runtime of a test bundle, and small readers of the controls' outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "engine/catalogue/model.h"
#include "tests/support/files.h"

namespace tamberlin::testing {

// build/control_fixtures/<relative>.
std::filesystem::path control_fixture(const std::string& relative);
// <part>/expected.json of the fixtures, parsed ("decode", "analysis", "starters").
json::Value control_expectations(const std::string& part);

struct ControlsFixture {
  std::filesystem::path root;      // the test's own folder
  std::filesystem::path matching;  // a MusicCoCa pack folder: preprocessor, encoder, libLiteRt.so
  std::string bundle;              // the bundle folder: with the real ONNX Runtime when asked for
  Catalogue catalogue;
  std::string catalogue_env;       // TAMBERLIN_TEST_CATALOGUE=...
};

// Pins the stand-in MusicCoCa pack (laid out under root) and the stand-in encoder
// "encoder/encoder.onnx" of the fixtures; the runtime files keep the built-in pins, which a
// bundle made `with_runtime` holds (the other controls do not use the bundle).
ControlsFixture make_controls_fixture(const std::filesystem::path& root, bool with_runtime = false);

// A raw F32 file's values (nothing when it cannot be read).
std::string sha256_of_file(const std::filesystem::path& path);
// Removes the running test's scratch folder when the test passed; a failed test's files stay
// for a look. The controls write tens of megabytes per test.
void remove_test_temp_dir_if_passed();
// Lines of a process's standard output, each parsed.
std::vector<json::Value> output_lines(const std::string& out);

}  // namespace tamberlin::testing
