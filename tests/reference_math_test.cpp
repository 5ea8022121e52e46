// The reference math document: its member order, the known normals, schedule and window
// plans, the sampler run against its building blocks, and the staged write.
#include "engine/controls/reference_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/render/t5_conditioning.h"
#include "engine/render/tokenizer.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// The fixture tokenizer is copied into each test bundle and also loaded directly, so the
// document's token ids can be checked against the same file.
const fs::path kTokenizer = fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/tokenizer/tokenizer.json";

// Builds a bundle holding only models/tokenizer.json; copy_file with default options fails if the
// target already exists, so the bundle directory must not already hold a tokenizer.
fs::path bundle_with_tokenizer() {
  fs::path bundle = testing::test_temp_dir("bundle");
  fs::create_directories(bundle / "models");
  fs::copy_file(kTokenizer, bundle / "models/tokenizer.json");
  return bundle;
}

std::string read_all(const fs::path& path) {
  // Binary mode keeps the bytes exactly as written, which the byte-for-byte comparisons in the
  // write test depend on.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keys come back in document order, so the key-list assertions check member order, not just
// presence.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.members()) keys.push_back(m.key);
  return keys;
}

// Numbers are reparsed from their text with stof, so checks see the value rounded to float; stof
// throws on non-numeric text, which fails the test.
std::vector<float> floats_of(const json::Value& array) {
  std::vector<float> out;
  for (const auto& v : array.items()) out.push_back(std::stof(v.text()));
  return out;
}

// Integer counterpart of floats_of using stoll, used for token ids, masks and window fields.
std::vector<int64_t> ints_of(const json::Value& array) {
  std::vector<int64_t> out;
  for (const auto& v : array.items()) out.push_back(std::stoll(v.text()));
  return out;
}

TEST(ReferenceMath, BuiltInPromptsHaveTheirByteLengths) {
  const std::vector<std::string> prompts = reference_prompts();
  ASSERT_EQ(prompts.size(), 5u);
  // Lengths are byte counts: prompt 3 is empty and prompt 4 is the long one whose mask is checked
  // to be all ones further down.
  const size_t lengths[] = {113, 77, 13, 0, 8400};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(prompts[i].size(), lengths[i]) << i;
  // Leading and trailing spaces, the newline and the tab must survive, so the built-in prompts are
  // not trimmed.
  EXPECT_EQ(prompts[2], "  warm\n pads\t");
  // The escaped bytes at the end each count toward prompt 1's 77-byte length.
  EXPECT_TRUE(prompts[1].ends_with("caf\xC3\xA9"));
}

TEST(ReferenceMath, SeedRowsMatchKnownNormals) {
  struct Row { uint64_t seed; std::vector<float> first; };
  // Only the first four of each seed's 32 normals are pinned; the rest are just counted.
  const Row rows[] = {
      {0, {-0.8102725f, 0.1761966f, 0.7863013f, 0.3122973f}},
      {42, {0.8327122f, -0.2689724f, -0.9080527f, -0.9353960f}},
  };
  for (const Row& row : rows) {
    const uint64_t seeds[] = {row.seed};
    json::Value out = export_math_seed_normals(seeds);
    ASSERT_EQ(out.items().size(), 1u);
    const json::Value& entry = out.items()[0];
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"seed", "normals"}));
    EXPECT_EQ(entry.find("seed")->text(), std::to_string(row.seed));
    std::vector<float> normals = floats_of(*entry.find("normals"));
    ASSERT_EQ(normals.size(), 32u);
    for (size_t i = 0; i < row.first.size(); ++i) EXPECT_NEAR(normals[i], row.first[i], 1e-7) << row.seed << " " << i;
  }
  // The largest seed keeps every digit.
  json::Value largest = export_math_seed_normals(std::vector<uint64_t>{18446744073709551613ull});
  // The seed must appear as its exact integer text; a double cannot hold all twenty digits, so a
  // value passed through one would lose the last ones.
  EXPECT_NE(json::to_compact(largest).find("{\"seed\":18446744073709551613,"), std::string::npos);
}

TEST(ReferenceMath, CasesCarryTheScheduleAndTheWindowPlans) {
  // One case per entry of kReferenceLengths, six in all, each carrying the same nine-point
  // schedule.
  json::Value cases = export_math_schedules(kReferenceLengths);
  ASSERT_EQ(cases.items().size(), 6u);
  // Nine points falling from 1 to 0 give the eight sampler steps replayed in the document test.
  const std::vector<float> schedule = {1.0f, 0.9943756f, 0.9844802f, 0.9579123f, 0.8909032f,
                                       0.7455466f, 0.5124974f, 0.2738850f, 0.0f};
  struct Plan { size_t index; std::vector<std::vector<int64_t>> first_windows; size_t count; };
  // Fields run start, size, dst_lo, dst_hi, src_lo, src_hi. In every listed window the src bounds
  // are the dst bounds minus start, e.g. 33-24=9 and 66-24=42 in case 2's second window, and each
  // dst range begins where the previous ended; count is the full total, of which only the first
  // windows are spelled out.
  const Plan plans[] = {
      {0, {{0, 32, 0, 32, 0, 32}}, 1},
      {1, {{0, 64, 0, 64, 0, 64}}, 1},
      {2, {{0, 42, 0, 33, 0, 33}, {24, 42, 33, 66, 9, 42}}, 2},
      {3, {{0, 56, 0, 48, 0, 48}, {40, 56, 48, 88, 8, 48}, {80, 56, 88, 128, 8, 48}, {120, 56, 128, 168, 8, 48},
           {160, 56, 168, 216, 8, 56}}, 5},
      {5, {{0, 64, 0, 56, 0, 56}, {48, 64, 56, 104, 8, 56}}, 27},
  };
  for (size_t i = 0; i < 6; ++i) {
    const json::Value& entry = cases.items()[i];
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"length", "schedule", "windows"}));
    EXPECT_EQ(entry.find("length")->text(), std::to_string(kReferenceLengths[i]));
    std::vector<float> t = floats_of(*entry.find("schedule"));
    ASSERT_EQ(t.size(), 9u);
    for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(t[k], schedule[k], 1e-7) << k;
    // Whole values must print as "1.0" and "0.0", keeping their decimal point.
    EXPECT_EQ(entry.find("schedule")->items().front().text(), "1.0");
    EXPECT_EQ(entry.find("schedule")->items().back().text(), "0.0");
  }
  for (const Plan& plan : plans) {
    const json::Value& windows = *cases.items()[plan.index].find("windows");
    ASSERT_EQ(windows.items().size(), plan.count) << plan.index;
    for (size_t w = 0; w < plan.first_windows.size(); ++w) {
      EXPECT_EQ(keys_of(windows.items()[w]),
                (std::vector<std::string>{"start", "size", "dst_lo", "dst_hi", "src_lo", "src_hi"}));
      std::vector<int64_t> fields;
      // Values are read in member order, matching the field order asserted just above.
      for (const auto& m : windows.items()[w].members()) fields.push_back(std::stoll(m.value.text()));
      EXPECT_EQ(fields, plan.first_windows[w]) << plan.index << " window " << w;
    }
  }
}

TEST(ReferenceMath, SyntheticOutputFollowsTheStepTime) {
  Schedule t = product_schedule();
  const std::vector<float> x = {4.0f, -8.0f, 0.5f};
  struct Case { size_t step; std::vector<float> expected; };
  // Each expectation equals t[step] * 0.125 + x * 0.25: at step 0 t is 1, so 4 gives 0.125 + 1 =
  // 1.125; at step 8 t is 0, so 4 gives 1 and 0.5 gives 0.125.
  const Case cases[] = {{0, {1.125f, -1.875f, 0.25f}}, {8, {1.0f, -2.0f, 0.125f}}};
  for (const Case& c : cases) {
    auto v = export_math_rows(x, t, c.step);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, c.expected) << c.step;
  }
  // The schedule has nine points, so step 9 is reported as an error instead of being read past the
  // end.
  auto beyond = export_math_rows(x, t, 9);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "Sampler step must be 0..8");
}

TEST(ReferenceMath, DocumentStructureTokensAndSamplerRun) {
  auto document = reference_math_document(bundle_with_tokenizer());
  ASSERT_TRUE(document) << document.error().to_string();
  EXPECT_EQ(keys_of(*document), (std::vector<std::string>{"tokens", "cases", "rng", "sampler"}));

  // Tokens: the fixture tokenizer's own answer for each built-in prompt.
  auto tokenizer = Tokenizer::from_file(kTokenizer);
  ASSERT_TRUE(tokenizer);
  const json::Value& tokens = *document->find("tokens");
  const std::vector<std::string> prompts = reference_prompts();
  ASSERT_EQ(tokens.items().size(), prompts.size());
  for (size_t i = 0; i < prompts.size(); ++i) {
    const json::Value& entry = tokens.items()[i];
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"prompt", "ids", "mask"}));
    EXPECT_EQ(entry.find("prompt")->text(), prompts[i]);
    auto expected = prompt_tokens(*tokenizer, prompts[i]);
    ASSERT_TRUE(expected);
    // Ids and mask are widened to int64 so both sides compare as the same vector type.
    EXPECT_EQ(ints_of(*entry.find("ids")), std::vector<int64_t>(expected->ids.begin(), expected->ids.end())) << i;
    EXPECT_EQ(ints_of(*entry.find("mask")), std::vector<int64_t>(expected->mask.begin(), expected->mask.end())) << i;
  }
  // The long prompt's mask is 256 ones, so its tokens fill every mask slot.
  EXPECT_EQ(ints_of(*tokens.items()[4].find("mask")), std::vector<int64_t>(256, 1));

  // rng rows in seed order.
  const json::Value& rng = *document->find("rng");
  ASSERT_EQ(rng.items().size(), 4u);
  // Rows follow kReferenceSeeds in order; the sampler check below picks its initial vector by
  // position from this list.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rng.items()[i].find("seed")->text(), std::to_string(kReferenceSeeds[i]));

  // Sampler: initial is the seed 41001 row, the noise comes from a fresh generator of
  // 41002, and the output is the update formula applied step by step.
  const json::Value& sampler = *document->find("sampler");
  EXPECT_EQ(keys_of(sampler), (std::vector<std::string>{"initial", "noises", "schedule", "output"}));
  EXPECT_EQ(*sampler.find("initial"), *rng.items()[2].find("normals"));
  // Case 0 stands for all six, whose schedules were each checked against the same values above.
  EXPECT_EQ(*sampler.find("schedule"), *document->find("cases")->items()[0].find("schedule"));
  const json::Value& noises = *sampler.find("noises");
  ASSERT_EQ(noises.items().size(), 8u);
  // The last step adds no noise, so its noise slot is an empty array.
  EXPECT_TRUE(noises.items()[7].items().empty());
  // A fresh generator drawing 32 values per step reproduces steps 0 to 6 only if the document
  // draws its noise in the same order and count.
  NoiseGenerator step_noise = new_noise_generator(41002);
  std::vector<float> x = floats_of(*sampler.find("initial"));
  const std::vector<float> t = floats_of(*sampler.find("schedule"));
  for (size_t s = 0; s < 8; ++s) {
    std::vector<float> noise = floats_of(noises.items()[s]);
    // Step 7 reads the empty array, but its update takes d directly and never indexes noise.
    if (s < 7) {
      EXPECT_EQ(noise, fill_standard_normals(step_noise, 32)) << s;
    }
    // Replays the update with the same float operations in the same order; the final comparison is
    // exact, so any change in order would change rounding and fail.
    const float keep = 1.0f - t[s + 1];
    for (size_t i = 0; i < x.size(); ++i) {
      const float v = t[s] * 0.125f + x[i] * 0.25f;
      const float d = x[i] - v * t[s];
      x[i] = s == 7 ? d : noise[i] * t[s + 1] + d * keep;
    }
  }
  EXPECT_EQ(floats_of(*sampler.find("output")), x);
}

TEST(ReferenceMath, WritesTheSameBytesEveryRunAndNothingOnFailure) {
  const fs::path bundle = bundle_with_tokenizer();
  const fs::path out = testing::test_temp_dir("out") / "math.json";
  ASSERT_TRUE(write_reference_math(bundle, out));
  const std::string first = read_all(out);
  ASSERT_TRUE(write_reference_math(bundle, out));
  // Two runs give identical bytes, so nothing run-dependent enters the document.
  EXPECT_EQ(read_all(out), first);
  auto parsed = json::parse(first);
  ASSERT_TRUE(parsed);
  // The file is exactly the pretty form of its own parse, with no trailing newline.
  EXPECT_EQ(json::to_pretty(*parsed), first);
  EXPECT_NE(first.back(), '\n');
  EXPECT_EQ(first.substr(0, 16), "{\n  \"tokens\": [\n");

  // Without a tokenizer nothing is written and an earlier document stays as it was.
  fs::remove(bundle / "models/tokenizer.json");
  EXPECT_FALSE(write_reference_math(bundle, out));
  EXPECT_EQ(read_all(out), first);
  const fs::path fresh = testing::test_temp_dir("out") / "never.json";
  EXPECT_FALSE(write_reference_math(bundle, fresh));
  EXPECT_FALSE(fs::exists(fresh));
  // The output directory still holds only math.json, so the failed writes leave no staging file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tamberlin
