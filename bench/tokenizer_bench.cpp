// Tokens per second of our tokenizer on the fixture's prompts, and a cache hit.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "engine/render/text_cache.h"
#include "engine/render/tokenizer.h"

namespace {

// Fixture directory in the source tree; the encode benchmark loads its tokenizer.json, so the
// tokenizer is built once per benchmark run and outside the timed loop.
const std::filesystem::path kFixture = std::filesystem::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/tokenizer";

void BM_TokenizerEncode(benchmark::State& state) {
  auto tokenizer = tamberlin::Tokenizer::from_file(kFixture / "tokenizer.json");
  std::string prompt;
  // The prompt is one 56-byte phrase repeated 20 times, 1120 bytes, so every iteration encodes the
  // same text.
  for (int i = 0; i < 20; ++i) prompt += "epic orchestral score with strings, brass and big drums ";
  size_t tokens = 0;
  for (auto _ : state) {
    auto ids = tokenizer->encode(prompt);
    // Token counts add up over all iterations; the kIsRate counter below divides that total by the
    // elapsed time, which gives tokens per second.
    tokens += ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenizerEncode);

void BM_TextCacheHit(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "tamberlin_cache_bench";
  // The directory is cleared first so a cache left by an earlier run cannot change what is read.
  std::filesystem::remove_all(dir);
  tamberlin::TextCache cache{dir / "TextConditioning", tamberlin::kTextCacheCapacity};
  std::vector<float> hidden(tamberlin::kT5HiddenValues, 0.5f), mask(256, 1.0f);
  auto key = tamberlin::t5_cache_key("p", "a", "b", "c", "d");
  tamberlin::CancelFlag cancel;
  (void)tamberlin::write_t5_cache(cache, key, hidden, mask, cancel);
  for (auto _ : state) benchmark::DoNotOptimize(tamberlin::read_t5_cache(cache, key, cancel));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TextCacheHit);

}  // namespace

BENCHMARK_MAIN();
