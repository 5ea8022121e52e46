// Our own reader and encoder for the published "tokenizer.json" format: added tokens,
// normalizer, pre-tokenizer, Unigram model, post-processor, truncation and padding.
// A step of the file that this engine does not implement is refused by name at load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamberlin {

class Tokenizer {
 public:
  // Reads the tokenizer from the text of a "tokenizer.json" file.
  static Result<Tokenizer> from_json_text(std::string_view text);
  // Reads "tokenizer.json" (or any file of that format) from disk.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  // The ids of `text` with the post-processor's special tokens added, then truncated and
  // padded as the file says.
  Result<std::vector<uint32_t>> encode(std::string_view text) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tamberlin
