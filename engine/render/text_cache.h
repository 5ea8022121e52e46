// The on-disk text-conditioning cache: one 787528-byte "TBT5F32" file per key in the
// "TextConditioning" folder of the data root, written under the ".cache.lock" writer
// lock through a staging file, bounded to 32 MiB by evicting the oldest entries first.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json/json.h"

namespace tamberlin {

inline constexpr uint64_t kTextCacheCapacity = 33554432;
inline constexpr size_t kT5HiddenValues = 196608;
inline constexpr size_t kT5MaskValues = 256;
inline constexpr uint64_t kT5CacheEntryBytes = 787528;

// The word that names our tokenizer implementation and its version inside cache keys.
inline constexpr std::string_view kTokenizerToken = "tamberlintok1";

struct TextCache {
  std::filesystem::path folder;
  uint64_t capacity = kTextCacheCapacity;
};

using CacheKey = std::array<uint8_t, 32>;

struct T5CacheReceipt {
  bool enabled = false;
  bool hit = false;
  std::string status;
  std::string key;
};

struct CachedConditioning {
  std::vector<float> hidden;
  std::vector<float> mask;
};

// "TAMBERLIN_DATA_ROOT" (even empty), else "LOCALAPPDATA"/Tamberlin, joined with
// "TextConditioning". Nothing is created.
Result<TextCache> text_conditioning_dir();

// The key of a prompt for a model whose built-in pipeline descriptor text and pipeline
// identity are given, under a profile and a runtime text.
Result<CacheKey> conditioning_cache_key(std::string_view prompt, std::string_view descriptor_text,
                                        std::string_view pipeline_identity, std::string_view profile,
                                        std::string_view runtime);
// The profile and runtime texts of the text-to-music render and of the guided road.
std::string render_conditioning_profile();
std::string render_conditioning_runtime();
std::string guided_conditioning_profile();
std::string guided_conditioning_runtime();

CacheKey t5_cache_key(std::string_view prompt, std::string_view t5_digest, std::string_view tokenizer_digest,
                      std::string_view identity, std::string_view runtime);
std::string cache_key_text(const CacheKey& key);

Result<void> validate_t5_conditioning(std::span<const float> hidden, std::span<const float> mask);

// Memory a reader may keep between reads, so that a hit allocates nothing: the entry's
// bytes, and the vectors a hit hands out (a hit takes them over; giving them back here
// lets the next hit reuse them).
struct TextCacheReadBuffers {
  std::string bytes;
  CachedConditioning values;
};

// A hit, or nothing for a miss (absent, short, damaged, foreign or invalid entry). With
// `buffers`, the entry is read into their memory.
Result<std::optional<CachedConditioning>> read_t5_cache(const TextCache& cache, const CacheKey& key,
                                                        const CancelFlag& cancel,
                                                        TextCacheReadBuffers* buffers = nullptr);
Result<void> write_t5_cache(const TextCache& cache, const CacheKey& key, std::span<const float> hidden,
                            std::span<const float> mask, const CancelFlag& cancel);

json::Value write_t5_cache_receipt(const T5CacheReceipt& receipt);

// Whether a folder entry's name belongs to the cache: "<64 hex>.bin" or
// "<64 hex>.<digits>.<digits>.partial".
bool is_cache_entry_name(std::string_view name);
// The file-kind check: links, folders and other non-regular files are refused.
Result<void> check_cache_path(const std::filesystem::path& path);

}  // namespace tamberlin
