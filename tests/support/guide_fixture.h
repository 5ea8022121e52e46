// Guide files for the tests, put together byte by byte without the engine's writer: a
// good file of the "sa3.latents/1" layout whose header members (as raw JSON text), data
// pieces and length field a test can change one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlin::testing {

inline constexpr const char* kFixtureEncoderId = "0123456789abcdef";

struct GuideFileFixture {
  // Header members in file order: key and the raw JSON text of its value.
  std::vector<std::pair<std::string, std::string>> members;
  // The data section, piece after piece.
  std::vector<std::string> data;
  // Written in place of the real header length when set.
  std::optional<uint64_t> header_length;
  // Spaces added after the compact header; by default up to a multiple of 8.
  std::optional<size_t> padding;

  // Replaces the value of `key`, or appends the member when absent.
  void set(const std::string& key, const std::string& raw_json);
  void erase(const std::string& key);
  // The header text as written, padding included.
  std::string header() const;
  std::string bytes() const;
};

// The 256 x L halves of the fixture guide: finite values of both signs, channel-major.
std::vector<uint16_t> fixture_latents(uint64_t latent_count);

// A good guide file of L latents standing for `sample_count` frames; the data section
// holds schema, variant, sample count and latents in this order.
GuideFileFixture good_guide_file(uint64_t latent_count, uint64_t sample_count, uint32_t variant = 0,
                                 const std::string& encoder_id = kFixtureEncoderId);

// The raw JSON of one tensor entry.
std::string tensor_json(const std::string& dtype, const std::string& shape, uint64_t begin, uint64_t end);

// Little-endian bytes of an integer.
std::string le_bytes(uint64_t value, int count);
std::string le_halves(const std::vector<uint16_t>& halves);

}  // namespace tamberlin::testing
