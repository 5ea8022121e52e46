// Track analysis fixtures: the generated tracks with their numpy reference results (made by
// tests/fixtures/make_track_analysis_fixture.py at build time), and a music files folder that
// holds the stand-in MusicCoCa pack with our LiteRT layer, pinned by a test catalogue.
#pragma once

#include <filesystem>
#include <string>

#include "core/json/json.h"
#include "engine/catalogue/model.h"

namespace tamberlin::testing {

// A generated file: "click.wav", "stereo.wav", "noise.wav", "silence.wav", "expected.json".
std::filesystem::path track_fixture(const std::string& name);
// expected.json, parsed.
const json::Value& track_expectations();

struct ListeningFixture {
  std::filesystem::path data;  // the per-user data folder (LOCALAPPDATA) of the test
  std::filesystem::path pack;  // where the pack is (or would be) installed
  Catalogue catalogue;         // the built-in one with the stand-in pack's pins
  std::string catalogue_env;   // TAMBERLIN_TEST_CATALOGUE=...
};

// A catalogue that pins the stand-in pack under `root` (emptied first); with `install`, the
// pack is laid out in its folder under root/data with its installation record.
ListeningFixture make_listening_fixture(const std::filesystem::path& root, bool install = true);

}  // namespace tamberlin::testing
