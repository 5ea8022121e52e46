// Our tokenizer against ids that the reference implementation of the format gave for the
// same fixture (tests/fixtures/tokenizer/expected.json, made by make_expected.js).
#include "engine/render/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/json.h"
#include "engine/render/t5_conditioning.h"

namespace tamberlin {
namespace {

// The fixtures are read from the source tree, not the build tree.
const std::filesystem::path kFixtures = std::filesystem::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/tokenizer";

// Reads the whole file as bytes; a missing file yields empty text and a later parse failure.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Row {
  std::string name;
  std::string prompt;
  std::vector<uint32_t> ids;
};

// A prompt may be repeated "repeat" times, parsed from its text by stoi. Expected ids are looked
// up by name among the rows, and a prompt without a match keeps an empty list, which the tests
// reject.
std::vector<Row> load_rows() {
  auto prompts = json::parse(read_text(kFixtures / "prompts.json"));
  auto expected = json::parse(read_text(kFixtures / "expected.json"));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return and so only work in void
  // functions.
  EXPECT_TRUE(prompts && expected);
  std::vector<Row> rows;
  for (const json::Value& p : prompts->items()) {
    Row row{p.find("name")->text(), p.find("text")->text(), {}};
    if (const json::Value* rep = p.find("repeat")) {
      std::string unit = row.prompt;
      row.prompt.clear();
      for (int i = 0; i < std::stoi(rep->text()); ++i) row.prompt += unit;
    }
    for (const json::Value& e : expected->find("rows")->items())
      if (e.find("name")->text() == row.name)
        for (const json::Value& id : e.find("ids")->items()) row.ids.push_back(std::stoul(id.text()));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(Tokenizer, MatchesReferenceIdsOnEveryPrompt) {
  auto tokenizer = Tokenizer::from_file(kFixtures / "tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  auto rows = load_rows();
  // At least ten rows guards against a fixture that lost its prompts.
  ASSERT_GE(rows.size(), 10u);
  for (const Row& row : rows) {
    ASSERT_FALSE(row.ids.empty()) << row.name;
    auto ids = tokenizer->encode(row.prompt);
    ASSERT_TRUE(ids) << row.name << ": " << ids.error().to_string();
    EXPECT_EQ(*ids, row.ids) << row.name;
  }
}

TEST(Tokenizer, PromptTokensKeepAtMost256IdsAndMarkThem) {
  auto tokenizer = Tokenizer::from_file(kFixtures / "tokenizer.json");
  ASSERT_TRUE(tokenizer);
  for (const Row& row : load_rows()) {
    auto tokens = prompt_tokens(*tokenizer, row.prompt);
    ASSERT_TRUE(tokens) << row.name;
    // The first 256 ids are kept; padding positions hold id 0 and mask 0.
    size_t kept = std::min<size_t>(row.ids.size(), 256);
    for (size_t i = 0; i < 256; ++i) {
      EXPECT_EQ(tokens->ids[i], i < kept ? static_cast<int64_t>(row.ids[i]) : 0) << row.name << " " << i;
      EXPECT_EQ(tokens->mask[i], i < kept ? 1 : 0) << row.name << " " << i;
    }
  }
}

TEST(Tokenizer, RefusesStepsItDoesNotImplementByName) {
  std::string base = read_text(kFixtures / "tokenizer.json");
  auto root = json::parse(base);
  ASSERT_TRUE(root);
  struct Case {
    const char* member;
    const char* replacement;
    const char* message;
  } cases[] = {
      {"normalizer", R"({"type":"BertNormalizer"})", "Unsupported tokenizer normalizer: BertNormalizer"},
      {"pre_tokenizer", R"({"type":"Sequence","pretokenizers":[{"type":"ByteLevel"}]})",
       "Unsupported tokenizer pre_tokenizer: ByteLevel"},
      {"post_processor", R"({"type":"BertProcessing"})", "Unsupported tokenizer post_processor: BertProcessing"},
      {"model", R"({"type":"BPE","vocab":{},"merges":[]})", "Unsupported tokenizer model: BPE"},
  };
  for (const Case& c : cases) {
    // Each case copies the real tokenizer JSON and swaps one member, so only that step is
    // unsupported; the message names the member and the type, even a type nested inside a
    // Sequence.
    json::Value changed = *root;
    changed.set(c.member, *json::parse(c.replacement));
    auto t = Tokenizer::from_json_text(json::to_compact(changed));
    ASSERT_FALSE(t) << c.member;
    EXPECT_EQ(t.error().message(), c.message);
  }
  // Malformed JSON and a missing file fail too.
  EXPECT_FALSE(Tokenizer::from_json_text("{"));
  EXPECT_FALSE(Tokenizer::from_file(kFixtures / "missing.json"));
}

TEST(Tokenizer, RetainedTokenizerIsReusedForTheSameFolderOnly) {
  auto dir = std::filesystem::path(TAMBERLIN_BINARY_DIR) / "tokenizer_test_models";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(kFixtures / "tokenizer.json", dir / "tokenizer.json");
  // The slot keeps the loaded tokenizer together with its folder between calls.
  std::optional<RetainedTokenizer> slot;
  auto first = tokenize_prompt(dir, "piano", slot);
  ASSERT_TRUE(first) << first.error().to_string();
  // The file goes away; the same folder written with a trailing separator still tokenizes.
  std::filesystem::remove(dir / "tokenizer.json");
  // The file is gone, so this succeeds only by reusing the slot; the trailing separator must count
  // as the same folder.
  auto again = tokenize_prompt(dir.string() + "/", "piano", slot);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ids, first->ids);
  // Another folder must load, fails, and leaves the retained tokenizer in place.
  EXPECT_FALSE(tokenize_prompt(dir / "other", "piano", slot));
  ASSERT_TRUE(slot);
  // The original folder still tokenizes from the slot, its file still being absent.
  EXPECT_TRUE(tokenize_prompt(dir, "piano", slot));
}

}  // namespace
}  // namespace tamberlin
