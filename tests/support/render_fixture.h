// A bundle and models folder for whole-process renders: the real ONNX Runtime library,
// the tiny stand-in models of tests/fixtures/render with the tokenizer fixture, and a
// test catalogue whose descriptors pin them.
#pragma once

#include "tests/support/files.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "engine/catalogue/model.h"

namespace tamberlin::testing {

struct RenderFixture {
  std::filesystem::path root;
  std::filesystem::path bundle;
  std::filesystem::path models;
  Catalogue catalogue;
  std::string catalogue_env;  // TAMBERLIN_TEST_CATALOGUE=...
  std::string pipeline_id;    // of small-music
};

// Builds the fixture under `root` (emptied first).
RenderFixture make_render_fixture(const std::filesystem::path& root);

// After model files were replaced: both descriptors pin the listed files of the models folder
// as they are now ("models/" + name), the catalogue file is written again at its place and
// the pipeline identity follows.
void repin_models(RenderFixture& fixture, const std::vector<std::string>& model_files);

// A small-music 20-second CPU render request writing into `out` under `name`, with its
// profiles in `out`/profiles.
json::Value render_request_json(const RenderFixture& fixture, const std::filesystem::path& out,
                                const std::string& name, uint64_t seed);

// A "render" service command line for the request.
std::string render_command_line(uint64_t request_id, const json::Value& request);


// The 16-bit samples of a 44-byte-header PCM WAV file.
std::vector<int16_t> wav_samples(const std::string& wav_bytes);

}  // namespace tamberlin::testing
