// Track-creation jobs for the tests: the render fixture's bundle and stand-in models, the
// guide encoder stand-in pinned as the small-music encoder pack, both packs installed in a
// per-user data folder, a generated 16-second track, and helpers for requests, events and
// the numpy references of tests/fixtures/make_guided_models.py.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/track_request.h"
#include "tests/support/files.h"
#include "tests/support/render_fixture.h"

namespace tamberlin::testing {

inline constexpr double kTrackSeconds = 16.0;
inline constexpr uint64_t kPlentyOfMemory = 64ull << 30;

struct GuidedFixture {
  RenderFixture render;             // bundle, models folder, catalogue (encoder pinned too)
  std::filesystem::path app_data;   // LOCALAPPDATA with both packs installed
  std::filesystem::path encoder;    // the encoder model beside the test, not the installed one
  std::filesystem::path track;      // 16 s of 44.1 kHz 16-bit stereo
  std::string encoder_id;           // identity of the pinned encoder pack
  std::vector<std::string> env;     // catalogue, LOCALAPPDATA, data root, memory figure
};

// Builds everything under `root` (emptied first).
GuidedFixture make_guided_fixture(const std::filesystem::path& root);

// Installs the Light music pack and/or the encoder pack of the fixture under `app_data`.
void install_guided_packs(const GuidedFixture& fixture, const std::filesystem::path& app_data, bool music,
                          bool encoder);

// Requests of the track service, as JSON.
json::Value encode_guide_request(uint64_t request_id, const std::filesystem::path& source, double offset,
                                 std::optional<double> seconds, const std::filesystem::path& directory);
json::Value guided_render_request(uint64_t request_id, const std::filesystem::path& source, double offset,
                                  double seconds, double strength, uint64_t seed,
                                  const std::filesystem::path& directory);
// The saved-guide record that the desktop application keeps for a guide a job wrote,
// built from the job's receipt "guide" member.
json::Value stored_guide_from_receipt(const json::Value& guide_artifact);
// {"command":"track","request":...} and a line feed.
std::string track_command_line(const json::Value& request);

// The prompt of the render requests: the tokenizer fixture's "plain" prompt.
inline constexpr const char* kGuidedPromptName = "plain";
std::string guided_prompt();

// Runs tests/fixtures/make_guided_models.py with the arguments; its standard output.
std::string run_guided_script(const std::vector<std::string>& args);

// The reference latents of the chunked encoding (256 × L, channel-major) and the part's
// length in frames.
struct ReferenceGuide {
  std::vector<float> latents;
  uint64_t latent_count = 0;
  uint64_t frames = 0;
};
ReferenceGuide reference_guide(const GuidedFixture& fixture, double offset, std::optional<double> seconds,
                               const std::filesystem::path& scratch);
// The reference samples of "result.wav" of a guided render from a guide file.
std::vector<int16_t> reference_render(const GuidedFixture& fixture, const std::filesystem::path& guide,
                                      uint64_t seed, double strength, double seconds,
                                      const std::filesystem::path& scratch);

// A recorded reference run for the track controls: the initial and step noises that the
// seeds `seed` and `seed` + 1 draw for L latent frames, listed with sizes and digests as a
// reference receipt lists them.
void write_reference_noise(const std::filesystem::path& folder, uint64_t seed, uint64_t L);

}  // namespace tamberlin::testing
