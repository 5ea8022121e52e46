// Prompt tokens and T5 text conditioning: a prompt becomes 256 token ids and a mask, the
// T5 encoder turns them into hidden states, and the text-conditioning cache is consulted
// before and filled after. The encoder run itself is handed in by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "engine/render/text_cache.h"
#include "engine/render/tokenizer.h"

namespace tamberlin {

inline constexpr size_t kPromptTokens = 256;
inline constexpr size_t kT5Width = 768;

struct PromptTokens {
  std::array<int64_t, kPromptTokens> ids{};
  std::array<int64_t, kPromptTokens> mask{};
};

// The tokenizer kept between renders, with the models folder it was loaded from.
struct RetainedTokenizer {
  std::filesystem::path models_folder;
  Tokenizer tokenizer;
};

// The first 256 ids of the encoding with special tokens, widened and zero padded; the mask
// is 1 exactly where an id was kept.
Result<PromptTokens> prompt_tokens(const Tokenizer& tokenizer, std::string_view prompt);

// Tokenizes with the retained tokenizer when it was loaded from the same models folder
// (compared component by component), else loads "tokenizer.json" from `models_folder` and
// replaces the retained one on success; a failed load leaves the slot as it was.
Result<PromptTokens> tokenize_prompt(const std::filesystem::path& models_folder, std::string_view prompt,
                                     std::optional<RetainedTokenizer>& retained);

std::vector<float> mask_to_f32(std::span<const int64_t> mask);

struct T5Conditioning {
  std::vector<float> hidden;  // [1, 256, 768] row-major
  std::vector<float> mask;    // 256 values, 0.0 or 1.0
  T5CacheReceipt receipt;
};

// The output of one T5 encoder run: the first output's shape and values.
struct T5EncoderOutput {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// Runs "t5.onnx" on "input_ids" and "attention_mask" of shape [1, 256] (in that order)
// and returns its first output as single precision.
using T5EncoderRun =
    std::function<Result<T5EncoderOutput>(std::span<const int64_t> ids, std::span<const int64_t> mask)>;

// The render road once the tokens are known: cache read, then `run` (which loads the
// session, records its profile evidence and releases it), the check and the cache write.
// `run` is called only on a miss. With `buffers`, a hit is read into their memory.
Result<T5Conditioning> encode_product_prompt(const std::optional<TextCache>& cache, const CacheKey& key,
                                             const CancelFlag& cancel, const PromptTokens& tokens,
                                             std::span<const float> mask_f32, const T5EncoderRun& run,
                                             TextCacheReadBuffers* buffers = nullptr);

// The guided road: cache read, then (on a miss only) a fresh load of "tokenizer.json" from
// `models_folder`, one encoder run whose output must be exactly [1, 256, 768] and finite,
// the check and the cache write.
Result<T5Conditioning> encode_prompt_cached(const std::optional<TextCache>& cache, const CacheKey& key,
                                            const CancelFlag& cancel, const std::filesystem::path& models_folder,
                                            std::string_view prompt, const T5EncoderRun& run);

}  // namespace tamberlin
