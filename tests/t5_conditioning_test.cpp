// The T5 steps with a stand-in encoder run (the ONNX Runtime session is wired by the
// render and guided roads): cache statuses, the output checks and cancellation.
#include "engine/render/t5_conditioning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// The tokenizer fixture folder, used as the models folder of every encode.
const fs::path kModels = fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures/tokenizer";

struct Encoder {
  int calls = 0;
  int64_t width = 768;
  // Each returned run counts a call and yields a [1, 256, width] tensor whose row t holds ids[t] +
  // mask[t] in every column, so width 767 gives a shape the checks refuse.
  T5EncoderRun run() {
    return [this](std::span<const int64_t> ids, std::span<const int64_t> mask) -> Result<T5EncoderOutput> {
      ++calls;
      T5EncoderOutput out{{1, 256, width}, std::vector<float>(static_cast<size_t>(256 * width))};
      for (size_t i = 0; i < out.values.size(); ++i)
        out.values[i] = static_cast<float>(ids[i / static_cast<size_t>(width)] + mask[i / static_cast<size_t>(width)]);
      return out;
    };
  }
};

// Walks the receipt through each cache status: disabled, stored, hit and write unavailable.
TEST(T5Conditioning, CacheStatusesOnBothRoads) {
  fs::path root = fs::path(TAMBERLIN_BINARY_DIR) / "t5_conditioning_test";
  fs::remove_all(root);
  // A fresh cache under the build tree, cleared above so the first cached encode stores.
  std::optional<TextCache> cache = TextCache{root / "TextConditioning", kTextCacheCapacity};
  CacheKey key = t5_cache_key("piano", "a", "b", "c", "d");
  CancelFlag cancel;
  Encoder enc;

  // With no cache the encoder still runs and the receipt still names the key.
  auto disabled = encode_prompt_cached(std::nullopt, key, cancel, kModels, "piano", enc.run());
  ASSERT_TRUE(disabled) << disabled.error().to_string();
  EXPECT_EQ(disabled->receipt.status, "disabled");
  EXPECT_FALSE(disabled->receipt.enabled);
  EXPECT_EQ(disabled->receipt.key, cache_key_text(key));

  auto stored = encode_prompt_cached(cache, key, cancel, kModels, "piano", enc.run());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->receipt.status, "stored");
  // Both the disabled and the stored encode ran the encoder.
  EXPECT_EQ(enc.calls, 2);
  auto hit = encode_prompt_cached(cache, key, cancel, kModels / "absent", "piano", enc.run());
  ASSERT_TRUE(hit) << hit.error().to_string();  // a hit loads no tokenizer and runs no encoder
  EXPECT_TRUE(hit->receipt.hit);
  EXPECT_EQ(hit->receipt.status, "hit");
  EXPECT_EQ(enc.calls, 2);
  EXPECT_EQ(hit->hidden, stored->hidden);
  EXPECT_EQ(hit->mask, stored->mask);

  // The render road with a cache folder that cannot be created: computed, write unavailable.
  std::ofstream(root / "file") << "x";
  // This path lies under a regular file, so the cache folder can never be created.
  std::optional<TextCache> broken = TextCache{root / "file" / "TextConditioning", kTextCacheCapacity};
  std::optional<RetainedTokenizer> slot;
  auto tokens = tokenize_prompt(kModels, "piano", slot);
  ASSERT_TRUE(tokens);
  auto mask = mask_to_f32(tokens->mask);
  // The product road takes tokenized input and its float mask, and its result keeps that mask.
  auto unavailable = encode_product_prompt(broken, key, cancel, *tokens, mask, enc.run());
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->receipt.status, "write unavailable");
  EXPECT_TRUE(unavailable->receipt.enabled);
  EXPECT_EQ(unavailable->mask, mask);
}

TEST(T5Conditioning, OutputChecksAndCancellation) {
  CacheKey key = t5_cache_key("x", "a", "b", "c", "d");
  CancelFlag cancel;
  Encoder narrow;
  narrow.width = 767;
  // The prompt road and the product road word the same width error differently.
  EXPECT_EQ(encode_prompt_cached(std::nullopt, key, cancel, kModels, "piano", narrow.run()).error().message(),
            "Text conditioning mismatch");
  std::optional<RetainedTokenizer> slot;
  auto tokens = tokenize_prompt(kModels, "piano", slot);
  ASSERT_TRUE(tokens);
  auto mask = mask_to_f32(tokens->mask);
  EXPECT_EQ(encode_product_prompt(std::nullopt, key, cancel, *tokens, mask, narrow.run()).error().message(),
            "T5 cache shape mismatch");
  Encoder ok;
  // An all-zero mask of 256 entries is refused as invalid values.
  std::vector<float> zeros(256, 0.0f);
  EXPECT_EQ(encode_product_prompt(std::nullopt, key, cancel, *tokens, zeros, ok.run()).error().message(),
            "T5 cache values invalid");
  request_cancel(cancel);
  EXPECT_EQ(encode_product_prompt(std::nullopt, key, cancel, *tokens, mask, ok.run()).error().message(),
            "Model preparation cancelled");
  // Of the zero-mask and the cancelled call, only one reached the encoder.
  EXPECT_EQ(ok.calls, 1);
}

}  // namespace
}  // namespace tamberlin
