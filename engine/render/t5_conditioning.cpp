/*
 * Turns a prompt into T5 conditioning: the token ids with their mask, the encoder's hidden states
 * and a cache receipt. Both encoding roads share `try_cache`, which reads the text cache, and
 * `finish`, which validates the result and stores it. They check for cancellation between steps
 * and set the receipt status to "disabled", "miss", "hit", "read unavailable", "stored" or "write
 * unavailable". `encode_product_prompt` takes tokens and a float mask from its caller.
 * `encode_prompt_cached` loads the tokenizer itself and checks the encoder's output shape before
 * finishing.
 */
#include "engine/render/t5_conditioning.h"

#include <algorithm>
#include <cmath>

namespace tamberlin {

namespace {

// Folders compared component by component: separators and a trailing separator do not
// matter, letter case does.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Drops empty parts and every "/" except a leading root, so on POSIX "/a/b/" and "/a/b" both
  // give ["/", "a", "b"].
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (!s.empty() && s != "/") out.push_back(std::move(s));
      else if (s == "/" && out.empty()) out.push_back(s);
    }
    return out;
  };
  return components(a) == components(b);
}

// Steps 1 to 4 of both roads: cancel check, key text, cache read. Returns the finished
// conditioning on a hit.
Result<std::optional<T5Conditioning>> try_cache(const std::optional<TextCache>& cache, const CacheKey& key,
                                                const CancelFlag& cancel, T5CacheReceipt& receipt,
                                                TextCacheReadBuffers* buffers = nullptr) {
  if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());
  // The receipt starts as "miss" with a cache or "disabled" without one, and always carries the
  // key text.
  receipt = T5CacheReceipt{cache.has_value(), false, cache ? "miss" : "disabled", cache_key_text(key)};
  if (cache) {
    auto read = read_t5_cache(*cache, key, cancel, buffers);
    // A hit needs both a successful read and an entry; a successful read with no entry leaves the
    // status at "miss".
    if (read && *read) {
      receipt.hit = true;
      receipt.status = "hit";
      return T5Conditioning{std::move((*read)->hidden), std::move((*read)->mask), receipt};
    }
    // A failed read is not fatal. If the flag is set it is reported as cancellation; otherwise the
    // status becomes "read unavailable" and encoding goes ahead.
    if (!read) {
      if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());
      receipt.status = "read unavailable";
    }
  }
  // An empty optional tells the caller to run the encoder.
  if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());
  return std::nullopt;
}

// Steps 9 to 12: check, cancel check, cache write, cancel check.
Result<T5Conditioning> finish(const std::optional<TextCache>& cache, const CacheKey& key, const CancelFlag& cancel,
                              T5Conditioning conditioning) {
  // Validation comes before the cache write, so conditioning that fails the check is never stored.
  if (auto r = validate_t5_conditioning(conditioning.hidden, conditioning.mask); !r) return fail(r.error());
  if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());
  if (cache) {
    auto written = write_t5_cache(*cache, key, conditioning.hidden, conditioning.mask, cancel);
    // A failed write only changes the status; the conditioning is still returned.
    conditioning.receipt.status = written ? "stored" : "write unavailable";
    if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());
  }
  conditioning.receipt.hit = false;
  return conditioning;
}

}  // namespace

// Keeps at most kPromptTokens ids and sets the mask to 1 only for kept positions. A prompt of 10
// tokens fills positions 0 to 9; a longer one is cut at kPromptTokens. Later positions keep
// PromptTokens' defaults.
Result<PromptTokens> prompt_tokens(const Tokenizer& tokenizer, std::string_view prompt) {
  auto ids = tokenizer.encode(prompt);
  if (!ids) return fail(ids.error());
  PromptTokens out;
  size_t kept = std::min(ids->size(), kPromptTokens);
  for (size_t i = 0; i < kept; ++i) {
    out.ids[i] = static_cast<int64_t>((*ids)[i]);
    out.mask[i] = 1;
  }
  return out;
}

Result<PromptTokens> tokenize_prompt(const std::filesystem::path& models_folder, std::string_view prompt,
                                     std::optional<RetainedTokenizer>& retained) {
  // The tokenizer is reloaded only when none is kept or the folder differs, so "models/" reuses
  // one loaded for "models".
  if (!retained || !same_folder(retained->models_folder, models_folder)) {
    auto loaded = Tokenizer::from_file(models_folder / "tokenizer.json");
    if (!loaded) return fail(loaded.error());
    retained = RetainedTokenizer{models_folder, std::move(*loaded)};
  }
  return prompt_tokens(retained->tokenizer, prompt);
}

// Converts each mask value to float, element by element.
std::vector<float> mask_to_f32(std::span<const int64_t> mask) {
  std::vector<float> out(mask.size());
  std::transform(mask.begin(), mask.end(), out.begin(), [](int64_t v) { return static_cast<float>(v); });
  return out;
}

Result<T5Conditioning> encode_product_prompt(const std::optional<TextCache>& cache, const CacheKey& key,
                                             const CancelFlag& cancel, const PromptTokens& tokens,
                                             std::span<const float> mask_f32, const T5EncoderRun& run,
                                             TextCacheReadBuffers* buffers) {
  T5CacheReceipt receipt;
  auto cached = try_cache(cache, key, cancel, receipt, buffers);
  if (!cached) return fail(cached.error());
  // On a hit the cached conditioning is returned and the encoder is never run.
  if (*cached) return std::move(**cached);
  auto output = run(tokens.ids, tokens.mask);
  if (!output) return fail(output.error());
  // The mask comes from the caller's `mask_f32`, not from `tokens.mask`; only `finish` validates
  // this road's output.
  T5Conditioning conditioning{std::move(output->values), std::vector<float>(mask_f32.begin(), mask_f32.end()),
                              receipt};
  return finish(cache, key, cancel, std::move(conditioning));
}

Result<T5Conditioning> encode_prompt_cached(const std::optional<TextCache>& cache, const CacheKey& key,
                                            const CancelFlag& cancel, const std::filesystem::path& models_folder,
                                            std::string_view prompt, const T5EncoderRun& run) {
  T5CacheReceipt receipt;
  auto cached = try_cache(cache, key, cancel, receipt);
  if (!cached) return fail(cached.error());
  if (*cached) return std::move(**cached);
  // This road loads the tokenizer again on every cache miss instead of using a retained one.
  auto tokenizer = Tokenizer::from_file(models_folder / "tokenizer.json");
  if (!tokenizer) return fail(tokenizer.error());
  auto tokens = prompt_tokens(*tokenizer, prompt);
  if (!tokens) return fail(tokens.error());
  auto output = run(tokens->ids, tokens->mask);
  if (!output) return fail(output.error());
  // The output must have shape [1, kPromptTokens, kT5Width], exactly kT5HiddenValues values and
  // only finite values; otherwise the call fails with "Text conditioning mismatch" before `finish`
  // validates it again.
  const std::vector<int64_t> expected_shape{1, static_cast<int64_t>(kPromptTokens), static_cast<int64_t>(kT5Width)};
  if (output->shape != expected_shape || output->values.size() != kT5HiddenValues ||
      !std::all_of(output->values.begin(), output->values.end(), [](float v) { return std::isfinite(v); }))
    return fail("Text conditioning mismatch");
  T5Conditioning conditioning{std::move(output->values), mask_to_f32(tokens->mask), receipt};
  return finish(cache, key, cancel, std::move(conditioning));
}

}  // namespace tamberlin
