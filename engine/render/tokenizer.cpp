/*
 * Turns a tokenizer.json document into a Tokenizer and encodes valid UTF-8 text to token ids.
 * Reading builds one shared Impl from the document: added tokens, an optional tree of normalizers
 * and pre-tokenizers chosen by their "type" strings, a required Unigram model, and optional
 * template, truncation and padding settings. Encoding passes the text as a list of Piece values
 * through fixed stages: added tokens with normalized false are split out, the other pieces are
 * normalized, normalized added tokens are split out, the pre-tokenizer cuts the rest, and the
 * Unigram model segments each remaining piece. Pieces carrying an added-token id skip every later
 * stage, and the resulting ids are then truncated, wrapped by the template and padded.
 */
#include "engine/render/tokenizer.h"

#include <oniguruma.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>

#include "core/json/json.h"
#include "platform/file_io.h"

namespace tamberlin {

namespace {

using json::Value;

// ---------------------------------------------------------------- text helpers

// Decodes the code point at `pos`; `len` receives its byte length. The text is valid UTF-8.
char32_t code_point_at(std::string_view s, size_t pos, size_t& len) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // A failed decode still reports a length of 1, so loops that advance by `len` always make
  // progress.
  len = n > 0 ? static_cast<size_t>(n) : 1;
  return static_cast<char32_t>(cp);
}

// Only the byte length is wanted; the decoded code point is discarded.
size_t char_len_at(std::string_view s, size_t pos) {
  size_t len = 0;
  code_point_at(s, pos, len);
  return len;
}

// Rejects any byte sequence utf8proc cannot decode; encode checks this first so every later
// code_point_at call sees well-formed text.
bool valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) return false;
    pos += static_cast<size_t>(n);
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  // Zero-width characters such as U+200B fall just outside the 0x2000..0x200A range and so are not
  // white space here.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The returned pointer refers into `v` and is only valid while `v` lives; it is null when the key
// is missing or holds a non-string.
const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? &m->text() : nullptr;
}

std::optional<bool> bool_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  if (!m || !m->is_bool()) return std::nullopt;
  return m->as_bool();
}

// Parses the number's raw text, so "-1" (a sign is not accepted for an unsigned target), "3.0"
// (parsing stops at the dot) and values above UINT64_MAX (out of range) all give nullopt.
std::optional<uint64_t> unsigned_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  if (!m || !m->is_number()) return std::nullopt;
  uint64_t out = 0;
  const std::string& t = m->text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

// strtod must consume the whole literal, so "-3.5e0" becomes -3.5 while text with trailing
// characters gives nullopt.
std::optional<double> number_value(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.text().c_str(), &end);
  if (end != v.text().c_str() + v.text().size()) return std::nullopt;
  return d;
}

// Tags schema errors with the file context; unsupported-but-valid settings are reported elsewhere
// without it.
Error format_error(std::string text) { return Error(std::move(text)).context("Invalid tokenizer.json"); }

// ---------------------------------------------------------------- regular expressions

struct OnigRegexDeleter {
  void operator()(OnigRegex r) const { onig_free(r); }
};
struct OnigRegionDeleter {
  // Passing 1 frees the region structure itself as well as its arrays.
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

// Wraps a compiled Oniguruma regex in a shared_ptr, so copies of a Pattern share one compiled
// regex and the last owner frees it.
class Pattern {
 public:
  static Result<Pattern> compile(const std::string& pattern) {
    // Oniguruma's UTF-8 encoding is initialised once per process; call_once keeps concurrent first
    // compilations from racing.
    static std::once_flag once;
    std::call_once(once, [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      onig_initialize(encodings, 1);
    });
    OnigRegex raw = nullptr;
    OnigErrorInfo info;
    auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&raw, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &info);
    // On failure the library's error code and info are turned into a message that names the
    // offending pattern.
    if (rc != ONIG_NORMAL) {
      OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(text, rc, &info);
      return fail(format_error("Invalid pattern \"" + pattern + "\": " + reinterpret_cast<char*>(text)));
    }
    return Pattern(std::shared_ptr<std::remove_pointer_t<OnigRegex>>(raw, OnigRegexDeleter()));
  }

  // Non-overlapping matches as [start, end) byte ranges, left to right.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view s) const {
    std::vector<std::pair<size_t, size_t>> out;
    std::unique_ptr<OnigRegion, OnigRegionDeleter> region(onig_region_new());
    auto base = reinterpret_cast<const OnigUChar*>(s.data());
    auto end = base + s.size();
    size_t pos = 0;
    // The search range starts at `pos` but the subject is the whole string, so anchors and
    // look-behind still see the text before `pos`.
    while (pos <= s.size()) {
      int r = onig_search(regex_.get(), base, end, base + pos, end, region.get(), ONIG_OPTION_NONE);
      if (r < 0) break;
      size_t b = static_cast<size_t>(region->beg[0]);
      size_t e = static_cast<size_t>(region->end[0]);
      // An empty match advances one whole code point, not one byte, so the next search starts on a
      // character boundary; "x*" on "ab" matches empty at 0, 1 and 2 and yields no ranges.
      if (e == b) {
        if (b >= s.size()) break;
        pos = b + char_len_at(s, b);
        continue;  // empty matches replace and split nothing
      }
      out.emplace_back(b, e);
      // Resuming at the match end keeps matches non-overlapping.
      pos = e;
    }
    return out;
  }

 private:
  explicit Pattern(std::shared_ptr<std::remove_pointer_t<OnigRegex>> r) : regex_(std::move(r)) {}
  std::shared_ptr<std::remove_pointer_t<OnigRegex>> regex_;
};

// A "pattern" member: {"String": text} or {"Regex": text}.
Result<Pattern> read_pattern(const Value& step) {
  const Value* p = step.find("pattern");
  if (!p || !p->is_object()) return fail(format_error("pattern missing"));
  // The String form is escaped so it matches literally: "a.b" becomes the regex "a\.b".
  if (const std::string* s = string_member(*p, "String")) {
    std::string escaped;
    for (char c : *s) {
      if (std::strchr("\\^$.|?*+()[]{}-", c)) escaped += '\\';
      escaped += c;
    }
    return Pattern::compile(escaped);
  }
  if (const std::string* r = string_member(*p, "Regex")) return Pattern::compile(*r);
  return fail(format_error("pattern must be String or Regex"));
}

// ---------------------------------------------------------------- normalizers

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Result<void> apply(std::string& s) const = 0;
};
using NormalizerPtr = std::unique_ptr<Normalizer>;

class SequenceNormalizer : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<NormalizerPtr> steps) : steps_(std::move(steps)) {}
  // Steps run in order and the first failure is returned, leaving `s` with the changes of the
  // steps before it.
  Result<void> apply(std::string& s) const override {
    for (const auto& step : steps_)
      if (auto r = step->apply(s); !r) return r;
    return {};
  }

 private:
  std::vector<NormalizerPtr> steps_;
};

class UnicodeNormalizer : public Normalizer {
 public:
  explicit UnicodeNormalizer(utf8proc_option_t options) : options_(options) {}
  // utf8proc_map allocates the result with malloc, hence std::free; on a negative return `s` is
  // left unchanged.
  Result<void> apply(std::string& s) const override {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), &out, options_);
    if (n < 0) return fail(std::string("Unicode normalisation failed: ") + utf8proc_errmsg(n));
    s.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    std::free(out);
    return {};
  }

 private:
  utf8proc_option_t options_;
};

class ReplaceNormalizer : public Normalizer {
 public:
  ReplaceNormalizer(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  // Rebuilds the string from the gaps between matches plus `content_`: pattern " " with content
  // "_" turns "a b c" into "a_b_c".
  Result<void> apply(std::string& s) const override {
    auto matches = pattern_.find_all(s);
    // With no match the string is kept as it is, avoiding a copy.
    if (matches.empty()) return {};
    std::string out;
    size_t last = 0;
    for (auto [b, e] : matches) {
      out.append(s, last, b - last);
      out += content_;
      last = e;
    }
    out.append(s, last);
    s = std::move(out);
    return {};
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class StripNormalizer : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  // The left edge walks forward one code point at a time; the right edge backs over continuation
  // bytes (10xxxxxx) to the start of the last code point before testing it, and never passes `b`.
  // "  ab \n" becomes "ab".
  Result<void> apply(std::string& s) const override {
    size_t b = 0, e = s.size();
    if (left_) {
      while (b < e) {
        size_t len = 0;
        if (!is_white_space(code_point_at(s, b, len))) break;
        b += len;
      }
    }
    if (right_) {
      while (e > b) {
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t len = 0;
        if (!is_white_space(code_point_at(s, start, len))) break;
        e = start;
      }
    }
    s = s.substr(b, e - b);
    return {};
  }

 private:
  bool left_, right_;
};

class PrependNormalizer : public Normalizer {
 public:
  explicit PrependNormalizer(std::string text) : text_(std::move(text)) {}
  Result<void> apply(std::string& s) const override {
    // Empty text stays empty, so an empty input still produces no tokens.
    if (!s.empty()) s.insert(0, text_);
    return {};
  }

 private:
  std::string text_;
};

// Standard alphabet only: trailing '=' is dropped first, and any other character, including white
// space or the URL-safe '-' and '_', makes the decode fail.
std::optional<std::string> decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Only the low bits of `acc` are ever read, so its wrapping on long input is harmless.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each full byte is emitted as soon as 8 bits are available; leftover bits below 8 are
    // discarded, so four characters give three bytes and three give two.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// SentencePiece's compiled character map: a double-array trie over UTF-8 keys whose
// values index NUL-terminated replacement texts. Matching goes grapheme by grapheme,
// then character by character within a grapheme that has no entry of its own.
class PrecompiledNormalizer : public Normalizer {
 public:
  // The blob is a 4-byte trie size read in native byte order, then that many bytes of 32-bit trie
  // units, then the replacement texts.
  static Result<NormalizerPtr> from_base64(const std::string& text) {
    auto blob = decode_base64(text);
    if (!blob) return fail(format_error("Precompiled: precompiled_charsmap is not base64"));
    if (blob->size() < 4) return fail(format_error("Precompiled: precompiled_charsmap too short"));
    uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, blob->data(), 4);
    // The trie size must be non-zero, a whole number of units and fit inside the blob after the
    // size field.
    if (trie_bytes % 4 != 0 || trie_bytes > blob->size() - 4 || trie_bytes == 0)
      return fail(format_error("Precompiled: precompiled_charsmap trie size"));
    auto n = std::make_unique<PrecompiledNormalizer>();
    n->units_.resize(trie_bytes / 4);
    std::memcpy(n->units_.data(), blob->data() + 4, trie_bytes);
    n->normalized_ = blob->substr(4 + trie_bytes);
    return NormalizerPtr(std::move(n));
  }

  Result<void> apply(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    // The grapheme-break state is started once and carried across the whole string.
    utf8proc_int32_t state = 0;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t len = 0;
      char32_t prev = code_point_at(s, pos, len);
      size_t end = pos + len;
      // Extends the current grapheme code point by code point until utf8proc reports a break
      // between the previous and next code points.
      while (end < s.size()) {
        size_t next_len = 0;
        char32_t next = code_point_at(s, end, next_len);
        bool brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                    static_cast<utf8proc_int32_t>(next), &state);
        if (brk) break;
        prev = next;
        end += next_len;
      }
      normalize_grapheme(std::string_view(s).substr(pos, end - pos), out);
      pos = end;
    }
    s = std::move(out);
    return {};
  }

 private:
  void normalize_grapheme(std::string_view g, std::string& out) const {
    // A grapheme shorter than 6 bytes is first looked up whole; longer ones, and short ones
    // without an entry, are looked up code point by code point, and code points without an entry
    // are copied unchanged.
    if (g.size() < 6) {
      if (auto t = transform(g)) {
        out += *t;
        return;
      }
    }
    size_t pos = 0;
    while (pos < g.size()) {
      size_t len = char_len_at(g, pos);
      std::string_view part = g.substr(pos, len);
      if (auto t = transform(part))
        out += *t;
      else
        out += part;
      pos += len;
    }
  }

  // The replacement of the shortest key that is a prefix of `chunk`.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    // Each step XORs the next byte into the node index, checks that the unit found there carries
    // that byte as its label, and moves on by the unit's offset; the first unit marked with a leaf
    // yields the replacement.
    auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    auto label = [](uint32_t u) { return u & ((1u << 31) | 0xFFu); };
    auto has_leaf = [](uint32_t u) { return ((u >> 8) & 1u) == 1u; };
    size_t node = offset(units_[0]);
    for (unsigned char c : chunk) {
      // A NUL byte in the input ends the walk, since keys cannot contain it.
      if (c == 0) break;
      node ^= c;
      // Index checks turn a malformed trie into "no entry" instead of an out-of-range read.
      if (node >= units_.size()) return std::nullopt;
      uint32_t unit = units_[node];
      if (label(unit) != c) return std::nullopt;
      node ^= offset(unit);
      if (has_leaf(unit)) {
        if (node >= units_.size()) return std::nullopt;
        // The leaf's value is a byte index into `normalized_`; the replacement runs to the next
        // NUL or to the end of the blob.
        size_t index = units_[node] & 0x7FFFFFFFu;
        if (index > normalized_.size()) return std::nullopt;
        size_t stop = normalized_.find('\0', index);
        if (stop == std::string::npos) stop = normalized_.size();
        return std::string_view(normalized_).substr(index, stop - index);
      }
    }
    return std::nullopt;
  }

  std::vector<uint32_t> units_;
  std::string normalized_;
};

// Dispatches on "type", recursing for Sequence; a well-formed but unknown type is reported as
// unsupported rather than as a format error.
Result<NormalizerPtr> read_normalizer(const Value& step) {
  if (!step.is_object()) return fail(format_error("normalizer must be an object"));
  const std::string* type = string_member(step, "type");
  if (!type) return fail(format_error("normalizer without type"));
  if (*type == "Sequence") {
    const Value* list = step.find("normalizers");
    if (!list || !list->is_array()) return fail(format_error("Sequence normalizer without normalizers"));
    std::vector<NormalizerPtr> steps;
    for (const Value& item : list->items()) {
      auto n = read_normalizer(item);
      if (!n) return fail(n.error());
      steps.push_back(std::move(*n));
    }
    return NormalizerPtr(std::make_unique<SequenceNormalizer>(std::move(steps)));
  }
  if (*type == "Precompiled") {
    const std::string* map = string_member(step, "precompiled_charsmap");
    if (!map) return fail(format_error("Precompiled normalizer without precompiled_charsmap"));
    return PrecompiledNormalizer::from_base64(*map);
  }
  if (*type == "Replace") {
    auto p = read_pattern(step);
    if (!p) return fail(p.error());
    const std::string* content = string_member(step, "content");
    if (!content) return fail(format_error("Replace normalizer without content"));
    return NormalizerPtr(std::make_unique<ReplaceNormalizer>(std::move(*p), *content));
  }
  // All Unicode forms keep UTF8PROC_STABLE; COMPOSE or DECOMPOSE picks C or D, and COMPAT adds the
  // K variants.
  auto stable = static_cast<utf8proc_option_t>(UTF8PROC_STABLE);
  if (*type == "NFC")
    return NormalizerPtr(std::make_unique<UnicodeNormalizer>(
        static_cast<utf8proc_option_t>(stable | UTF8PROC_COMPOSE)));
  if (*type == "NFD")
    return NormalizerPtr(std::make_unique<UnicodeNormalizer>(
        static_cast<utf8proc_option_t>(stable | UTF8PROC_DECOMPOSE)));
  if (*type == "NFKC")
    return NormalizerPtr(std::make_unique<UnicodeNormalizer>(
        static_cast<utf8proc_option_t>(stable | UTF8PROC_COMPOSE | UTF8PROC_COMPAT)));
  if (*type == "NFKD")
    return NormalizerPtr(std::make_unique<UnicodeNormalizer>(
        static_cast<utf8proc_option_t>(stable | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT)));
  // Both sides are stripped unless the document sets the flag to false.
  if (*type == "Strip")
    return NormalizerPtr(std::make_unique<StripNormalizer>(bool_member(step, "strip_left").value_or(true),
                                                           bool_member(step, "strip_right").value_or(true)));
  if (*type == "Prepend") {
    const std::string* text = string_member(step, "prepend");
    if (!text) return fail(format_error("Prepend normalizer without prepend"));
    return NormalizerPtr(std::make_unique<PrependNormalizer>(*text));
  }
  return fail("Unsupported tokenizer normalizer: " + *type);
}

// ---------------------------------------------------------------- pre-tokenizers

struct Piece {
  std::string text;
  size_t offset = 0;  // byte offset of the piece in the normalized text it came from
  bool at_start = false;  // the piece starts the whole input
  std::optional<uint32_t> id;  // set for added tokens, which skip the model
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Rewrites the piece list in place, possibly changing its length.
  virtual void apply(std::vector<Piece>& pieces) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

// Applies `split` to every piece that is not an added token; empty results are dropped.
template <typename F>
void split_pieces(std::vector<Piece>& pieces, F split) {
  // Pieces that carry an added-token id are passed through untouched and keep their position among
  // the split results.
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& p : pieces) {
    if (p.id) {
      out.push_back(std::move(p));
      continue;
    }
    for (Piece& q : split(p))
      if (!q.text.empty()) out.push_back(std::move(q));
  }
  pieces = std::move(out);
}

// The slice keeps its position relative to the original text: a piece at offset 10 sliced from
// byte 3 gets offset 13 and loses at_start.
Piece sub_piece(const Piece& p, size_t b, size_t e) {
  return Piece{p.text.substr(b, e - b), p.offset + b, p.at_start && b == 0, std::nullopt};
}

class SequencePreTokenizer : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<PreTokenizerPtr> steps) : steps_(std::move(steps)) {}
  void apply(std::vector<Piece>& pieces) const override {
    // Each step sees the full output of the step before it.
    for (const auto& s : steps_) s->apply(pieces);
  }

 private:
  std::vector<PreTokenizerPtr> steps_;
};

class WhitespaceSplitPreTokenizer : public PreTokenizer {
 public:
  void apply(std::vector<Piece>& pieces) const override {
    // Tracks the start of the current run of non-white-space; " ab  c" at offset 0 yields "ab" at
    // offset 1 and "c" at offset 5.
    split_pieces(pieces, [](const Piece& p) {
      std::vector<Piece> out;
      size_t pos = 0, word = std::string::npos;
      while (pos < p.text.size()) {
        size_t len = 0;
        bool ws = is_white_space(code_point_at(p.text, pos, len));
        if (ws && word != std::string::npos) {
          out.push_back(sub_piece(p, word, pos));
          word = std::string::npos;
        } else if (!ws && word == std::string::npos) {
          word = pos;
        }
        pos += len;
      }
      if (word != std::string::npos) out.push_back(sub_piece(p, word, p.text.size()));
      return out;
    });
  }
};

class MetaspacePreTokenizer : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };
  MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}

  // Only ASCII space bytes are replaced; other white space characters stay as they are.
  void apply(std::vector<Piece>& pieces) const override {
    split_pieces(pieces, [this](const Piece& p) {
      std::string text;
      text.reserve(p.text.size() + replacement_.size());
      for (char c : p.text) {
        if (c == ' ')
          text += replacement_;
        else
          text += c;
      }
      bool starts = text.starts_with(replacement_);
      // The replacement is prepended unless the text already starts with it; with First this
      // happens only for the piece that starts the whole input.
      if (!starts && (prepend_ == Prepend::Always || (prepend_ == Prepend::First && p.at_start)))
        text.insert(0, replacement_);
      std::vector<Piece> out;
      if (!split_) {
        out.push_back(Piece{std::move(text), p.offset, p.at_start, std::nullopt});
        return out;
      }
      // Each replacement character starts a new piece (merged with what follows it).
      size_t start = 0;
      size_t pos = text.find(replacement_, 1);
      while (pos != std::string::npos) {
        // The text no longer lines up byte for byte with the source, so every sub-piece keeps the
        // parent's offset and only the first keeps at_start.
        out.push_back(Piece{text.substr(start, pos - start), p.offset, p.at_start && start == 0, std::nullopt});
        start = pos;
        pos = text.find(replacement_, pos + replacement_.size());
      }
      out.push_back(Piece{text.substr(start), p.offset, p.at_start && start == 0, std::nullopt});
      return out;
    });
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

Result<PreTokenizerPtr> read_pre_tokenizer(const Value& step) {
  if (!step.is_object()) return fail(format_error("pre_tokenizer must be an object"));
  const std::string* type = string_member(step, "type");
  if (!type) return fail(format_error("pre_tokenizer without type"));
  if (*type == "Sequence") {
    const Value* list = step.find("pretokenizers");
    if (!list || !list->is_array()) return fail(format_error("Sequence pre_tokenizer without pretokenizers"));
    std::vector<PreTokenizerPtr> steps;
    for (const Value& item : list->items()) {
      auto p = read_pre_tokenizer(item);
      if (!p) return fail(p.error());
      steps.push_back(std::move(*p));
    }
    return PreTokenizerPtr(std::make_unique<SequencePreTokenizer>(std::move(steps)));
  }
  if (*type == "WhitespaceSplit") return PreTokenizerPtr(std::make_unique<WhitespaceSplitPreTokenizer>());
  if (*type == "Metaspace") {
    const std::string* replacement = string_member(step, "replacement");
    if (!replacement) return fail(format_error("Metaspace without replacement"));
    size_t len = 0;
    // The replacement must be exactly one code point: decoding the first one must consume the
    // whole string.
    if (replacement->empty() || (code_point_at(*replacement, 0, len), len != replacement->size()))
      return fail(format_error("Metaspace replacement must be one character"));
    auto prepend = MetaspacePreTokenizer::Prepend::Always;
    // An explicit prepend_scheme wins; otherwise add_prefix_space false means Never, and with
    // neither key the default is Always.
    if (const std::string* scheme = string_member(step, "prepend_scheme")) {
      if (*scheme == "always")
        prepend = MetaspacePreTokenizer::Prepend::Always;
      else if (*scheme == "first")
        prepend = MetaspacePreTokenizer::Prepend::First;
      else if (*scheme == "never")
        prepend = MetaspacePreTokenizer::Prepend::Never;
      else
        return fail(format_error("Metaspace prepend_scheme " + *scheme));
    } else if (!bool_member(step, "add_prefix_space").value_or(true)) {
      prepend = MetaspacePreTokenizer::Prepend::Never;
    }
    return PreTokenizerPtr(
        std::make_unique<MetaspacePreTokenizer>(*replacement, prepend, bool_member(step, "split").value_or(true)));
  }
  return fail("Unsupported tokenizer pre_tokenizer: " + *type);
}

// ---------------------------------------------------------------- Unigram model

class Unigram {
 public:
  // Node 0 is the trie root. Each vocab entry is [piece, score] and its id is its position in the
  // array, so scores_ is indexed by id.
  static Result<Unigram> read(const Value& model) {
    Unigram u;
    const Value* vocab = model.find("vocab");
    if (!vocab || !vocab->is_array()) return fail(format_error("Unigram without vocab"));
    u.nodes_.push_back(Node{});
    double min_score = std::numeric_limits<double>::infinity();
    for (const Value& entry : vocab->items()) {
      if (!entry.is_array() || entry.items().size() != 2 || !entry.items()[0].is_string())
        return fail(format_error("Unigram vocab entry"));
      auto score = number_value(entry.items()[1]);
      if (!score) return fail(format_error("Unigram vocab score"));
      uint32_t id = static_cast<uint32_t>(u.scores_.size());
      const std::string& piece = entry.items()[0].text();
      u.scores_.push_back(*score);
      min_score = std::min(min_score, *score);
      u.ids_[piece] = id;  // the last of equal pieces holds the id
      // An empty piece is kept in ids_ but not put in the trie, where it would mark the root.
      if (!piece.empty()) u.insert(piece, id);
    }
    // Unknown characters score 10 below the lowest vocabulary score: a minimum of -12.5 gives
    // -22.5.
    u.unk_score_ = min_score - 10.0;
    // A null unk_id counts as absent; a present one must be an integer below the vocabulary size.
    if (const Value* unk = model.find("unk_id"); unk && !unk->is_null()) {
      auto id = unsigned_member(model, "unk_id");
      if (!id || *id >= u.scores_.size()) return fail(format_error("Unigram unk_id"));
      u.unk_id_ = static_cast<uint32_t>(*id);
    }
    if (bool_member(model, "byte_fallback").value_or(false))
      return fail("Unsupported tokenizer model setting: Unigram byte_fallback");
    return u;
  }

  // Appends the ids of the best segmentation of `text` (unknown runs fused into one).
  Result<void> encode(std::string_view text, std::vector<uint32_t>& out) const {
    if (text.empty()) return {};
    struct Best {
      double score = 0;
      size_t start = std::string::npos;
      uint32_t id = 0;
    };
    std::vector<Best> best(text.size() + 1);
    size_t pos = 0;
    while (pos < text.size()) {
      double base = best[pos].score;
      size_t mblen = char_len_at(text, pos);
      bool has_single = false;
      uint32_t node = 0;
      // Walks the trie byte by byte from `pos`; every node with an id along the way is a
      // vocabulary piece starting here.
      for (size_t i = pos; i < text.size(); ++i) {
        auto it = edges_.find(edge_key(node, static_cast<unsigned char>(text[i])));
        if (it == edges_.end()) break;
        node = it->second;
        const Node& n = nodes_[node];
        if (!n.id) continue;
        size_t end = i + 1;
        double candidate = scores_[*n.id] + base;
        Best& target = best[end];
        // The strict comparison keeps the first candidate found on ties, which is the shorter
        // piece from the same start or any piece from an earlier start.
        if (target.start == std::string::npos || candidate > target.score) target = Best{candidate, pos, *n.id};
        if (end - pos == mblen) has_single = true;
      }
      // No vocabulary piece covers exactly this one character, so it gets the unknown token at
      // unk_score_; without an unk_id the whole encode fails.
      if (!has_single) {
        if (!unk_id_) return fail("Unigram model has no unknown token for this text");
        Best& target = best[pos + mblen];
        double candidate = unk_score_ + base;
        if (target.start == std::string::npos || candidate > target.score) target = Best{candidate, pos, *unk_id_};
      }
      pos += mblen;
    }
    std::vector<uint32_t> ids;
    bool in_unknown = false;
    // Backtracks from the end through each step's start; consecutive steps with the unknown id are
    // emitted once, so two unknown characters in a row give a single unknown id.
    for (size_t end = text.size(); end > 0;) {
      const Best& b = best[end];
      if (unk_id_ && b.id == *unk_id_) {
        if (!in_unknown) ids.push_back(*unk_id_);
        in_unknown = true;
      } else {
        ids.push_back(b.id);
        in_unknown = false;
      }
      end = b.start;
    }
    // The ids were collected end to start, so they are appended in reverse.
    out.insert(out.end(), ids.rbegin(), ids.rend());
    return {};
  }

  // Exact lookup of a vocabulary piece; for duplicated pieces it returns the last id.
  std::optional<uint32_t> id_of(const std::string& piece) const {
    auto it = ids_.find(piece);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Node {
    std::optional<uint32_t> id;
  };
  // The node index goes above the 8-bit byte, so each (node, byte) pair gets a distinct key for
  // any 32-bit node index.
  static uint64_t edge_key(uint32_t node, unsigned char c) { return (static_cast<uint64_t>(node) << 8) | c; }

  // Missing edges get a new node whose index is the size of nodes_ before the push; a later
  // duplicate piece overwrites the end node's id.
  void insert(const std::string& piece, uint32_t id) {
    uint32_t node = 0;
    for (unsigned char c : piece) {
      auto [it, added] = edges_.emplace(edge_key(node, c), static_cast<uint32_t>(nodes_.size()));
      if (added) nodes_.push_back(Node{});
      node = it->second;
    }
    nodes_[node].id = id;
  }

  std::vector<double> scores_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<Node> nodes_;
  // Trie edges keyed by edge_key; values index nodes_.
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::optional<uint32_t> unk_id_;
  double unk_score_ = 0;
};

// ---------------------------------------------------------------- added tokens

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  // lstrip and rstrip let a match absorb white space on that side; normalized selects matching
  // after normalization instead of before.
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

// Splits `text` at the leftmost-longest occurrences of `tokens`; matched tokens become
// pieces with their id set.
std::vector<Piece> split_added(const Piece& piece, const std::vector<const AddedToken*>& tokens) {
  // At each byte position the longest non-empty token starting there wins; without a match the
  // scan moves one byte on.
  std::vector<Piece> out;
  const std::string& s = piece.text;
  size_t last = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    const AddedToken* found = nullptr;
    for (const AddedToken* t : tokens)
      if (!t->content.empty() && s.compare(pos, t->content.size(), t->content) == 0 &&
          (!found || t->content.size() > found->content.size()))
        found = t;
    if (!found) {
      ++pos;
      continue;
    }
    size_t b = pos, e = pos + found->content.size();
    // lstrip absorbs white space before the token, backing over continuation bytes, but never past
    // the end of the previous match.
    if (found->lstrip) {
      while (b > last) {
        size_t start = b - 1;
        while (start > last && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t len = 0;
        if (!is_white_space(code_point_at(s, start, len))) break;
        b = start;
      }
    }
    // With rstrip on "<s>", "a<s>  b" yields "a", then "<s>  " carrying the token id, then "b".
    if (found->rstrip) {
      while (e < s.size()) {
        size_t len = 0;
        if (!is_white_space(code_point_at(s, e, len))) break;
        e += len;
      }
    }
    if (b > last) out.push_back(sub_piece(piece, last, b));
    Piece token = sub_piece(piece, b, e);
    token.id = found->id;
    out.push_back(std::move(token));
    last = pos = e;
  }
  if (last < s.size()) out.push_back(sub_piece(piece, last, s.size()));
  return out;
}

// ---------------------------------------------------------------- post-processing

struct TemplateItem {
  // Either the placeholder for the encoded sequence or the ids of one special token.
  bool is_sequence = false;
  std::vector<uint32_t> ids;  // of a special token
};

struct Truncation {
  size_t max_length = 0;
  bool left = false;
};

struct Padding {
  // With `fixed` empty (BatchLongest) the target is the sequence's own length, so only multiple_of
  // can add padding.
  std::optional<size_t> fixed;
  size_t multiple_of = 0;
  bool left = false;
  uint32_t pad_id = 0;
};

}  // namespace

// Filled once while reading and then only read by encode; Tokenizer copies share it through a
// shared_ptr.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  // These point into `added`, so `added` must not change after they are taken.
  std::vector<const AddedToken*> raw_tokens;         // matched before normalization
  // Copies whose content has been run through the normalizer, so they match normalized text.
  std::vector<AddedToken> normalized_patterns;       // matched after it
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  Unigram model;
  std::optional<std::vector<TemplateItem>> single_template;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

namespace {

// Only the single-sequence template is read; special tokens are looked up by name in
// "special_tokens" and each contributes its whole "ids" list.
Result<std::vector<TemplateItem>> read_template(const Value& pp) {
  const Value* single = pp.find("single");
  const Value* specials = pp.find("special_tokens");
  if (!single || !single->is_array()) return fail(format_error("TemplateProcessing without single"));
  std::vector<TemplateItem> items;
  for (const Value& item : single->items()) {
    if (const Value* seq = item.find("Sequence")) {
      const std::string* id = string_member(*seq, "id");
      if (!id || *id != "A") return fail(format_error("TemplateProcessing single template names sequence B"));
      items.push_back(TemplateItem{true, {}});
      continue;
    }
    const Value* special = item.find("SpecialToken");
    const std::string* id = special ? string_member(*special, "id") : nullptr;
    if (!id) return fail(format_error("TemplateProcessing template item"));
    const Value* entry = specials ? specials->find(*id) : nullptr;
    const Value* ids = entry ? entry->find("ids") : nullptr;
    if (!ids || !ids->is_array()) return fail(format_error("TemplateProcessing special token " + *id + " undefined"));
    TemplateItem t;
    for (const Value& v : ids->items()) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.text().data(), v.text().data() + v.text().size(), n);
      // Each id must be a non-negative integer literal no larger than UINT32_MAX.
      if (!v.is_number() || ec != std::errc() || end != v.text().data() + v.text().size() || n > UINT32_MAX)
        return fail(format_error("TemplateProcessing special token id"));
      t.ids.push_back(static_cast<uint32_t>(n));
    }
    items.push_back(std::move(t));
  }
  return items;
}

Result<void> read_truncation_padding(const Value& root, Tokenizer::Impl& impl) {
  // A non-zero stride is rejected as unsupported; direction defaults to right unless it is exactly
  // "Left".
  if (const Value* t = root.find("truncation"); t && !t->is_null()) {
    auto max = unsigned_member(*t, "max_length");
    if (!max) return fail(format_error("truncation without max_length"));
    if (auto stride = unsigned_member(*t, "stride"); stride && *stride != 0)
      return fail("Unsupported tokenizer truncation setting: stride");
    const std::string* dir = string_member(*t, "direction");
    impl.truncation = Truncation{*max, dir && *dir == "Left"};
  }
  if (const Value* p = root.find("padding"); p && !p->is_null()) {
    Padding pad;
    const Value* strategy = p->find("strategy");
    // The strategy is either {"Fixed": n} or the string "BatchLongest"; anything else is a format
    // error.
    if (strategy && strategy->is_object()) {
      auto fixed = unsigned_member(*strategy, "Fixed");
      if (!fixed) return fail(format_error("padding strategy"));
      pad.fixed = *fixed;
    } else if (!strategy || !strategy->is_string() || strategy->text() != "BatchLongest") {
      return fail(format_error("padding strategy"));
    }
    pad.multiple_of = unsigned_member(*p, "pad_to_multiple_of").value_or(0);
    const std::string* dir = string_member(*p, "direction");
    pad.left = dir && *dir == "Left";
    pad.pad_id = static_cast<uint32_t>(unsigned_member(*p, "pad_id").value_or(0));
    impl.padding = pad;
  }
  return {};
}

// normalized defaults to true when a token does not say; single_word true is rejected as
// unsupported.
Result<void> read_added_tokens(const Value& root, Tokenizer::Impl& impl) {
  const Value* list = root.find("added_tokens");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return fail(format_error("added_tokens must be an array"));
  for (const Value& t : list->items()) {
    auto id = unsigned_member(t, "id");
    const std::string* content = string_member(t, "content");
    if (!id || *id > UINT32_MAX || !content) return fail(format_error("added token without id or content"));
    if (bool_member(t, "single_word").value_or(false))
      return fail("Unsupported tokenizer added token setting: single_word");
    impl.added.push_back(AddedToken{static_cast<uint32_t>(*id), *content, bool_member(t, "lstrip").value_or(false),
                                    bool_member(t, "rstrip").value_or(false),
                                    bool_member(t, "normalized").value_or(true)});
  }
  return {};
}

// The model is required and must be Unigram; normalizer, pre-tokenizer, post-processor, truncation
// and padding are optional and may be null.
Result<void> read_tokenizer(const Value& root, Tokenizer::Impl& impl) {
  if (!root.is_object()) return fail(format_error("not an object"));
  if (auto r = read_added_tokens(root, impl); !r) return r;
  if (const Value* n = root.find("normalizer"); n && !n->is_null()) {
    auto normalizer = read_normalizer(*n);
    if (!normalizer) return fail(normalizer.error());
    impl.normalizer = std::move(*normalizer);
  }
  if (const Value* p = root.find("pre_tokenizer"); p && !p->is_null()) {
    auto pre = read_pre_tokenizer(*p);
    if (!pre) return fail(pre.error());
    impl.pre_tokenizer = std::move(*pre);
  }
  const Value* model = root.find("model");
  const std::string* type = model ? string_member(*model, "type") : nullptr;
  if (!type) return fail(format_error("model without type"));
  if (*type != "Unigram") return fail("Unsupported tokenizer model: " + *type);
  auto unigram = Unigram::read(*model);
  if (!unigram) return fail(unigram.error());
  impl.model = std::move(*unigram);
  if (const Value* pp = root.find("post_processor"); pp && !pp->is_null()) {
    const std::string* pp_type = string_member(*pp, "type");
    if (!pp_type) return fail(format_error("post_processor without type"));
    if (*pp_type != "TemplateProcessing") return fail("Unsupported tokenizer post_processor: " + *pp_type);
    auto items = read_template(*pp);
    if (!items) return fail(items.error());
    impl.single_template = std::move(*items);
  }
  if (auto r = read_truncation_padding(root, impl); !r) return r;
  // Runs last, after the normalizer exists and `added` is complete, so the stored pointers stay
  // valid and normalized contents use the same normalizer as encode.
  for (const AddedToken& t : impl.added) {
    if (!t.normalized) {
      impl.raw_tokens.push_back(&t);
      continue;
    }
    AddedToken n = t;
    if (impl.normalizer)
      if (auto r = impl.normalizer->apply(n.content); !r) return r;
    impl.normalized_patterns.push_back(std::move(n));
  }
  return {};
}

}  // namespace

// Any reading error leaves no Tokenizer; on success the Impl is shared by all copies.
Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root.error()).context("Invalid tokenizer.json"));
  auto impl = std::make_shared<Impl>();
  if (auto r = read_tokenizer(*root, *impl); !r) return fail(r.error());
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // Opened without blocking and read only when it is a regular file: a FIFO fails at once.
  auto file = platform::FileHandle::open_read(path);
  if (!file) return fail(std::move(file.error()).context("Cannot open " + path.string()));
  auto size = file->regular_size();
  // A zero size fails with the not-regular-file error before any read is attempted.
  if (size && !*size) size = fail(platform::not_regular_file_error());
  if (!size) return fail(std::move(size.error()).context("Cannot read " + path.string()));
  auto text = file->read_whole(**size);
  if (!text) return fail(std::move(text.error()).context("Cannot read " + path.string()));
  return from_json_text(*text);
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text) const {
  const Impl& impl = *impl_;
  // Checked up front so every later decoding step works on well-formed UTF-8.
  if (!valid_utf8(text)) return fail("Tokenizer input is not valid UTF-8");
  // The whole input starts as one piece marked as the start of the input.
  std::vector<Piece> pieces{Piece{std::string(text), 0, true, std::nullopt}};
  // Raw added tokens are cut out before normalization so their exact text is matched.
  if (!impl.raw_tokens.empty()) split_pieces(pieces, [&](const Piece& p) { return split_added(p, impl.raw_tokens); });
  std::vector<const AddedToken*> normalized_tokens;
  for (const AddedToken& t : impl.normalized_patterns) normalized_tokens.push_back(&t);
  std::vector<Piece> normalized;
  for (Piece& p : pieces) {
    if (p.id) {
      normalized.push_back(std::move(p));
      continue;
    }
    // Each non-token piece is normalized separately, and pieces that normalization empties are
    // dropped.
    if (impl.normalizer)
      if (auto r = impl.normalizer->apply(p.text); !r) return fail(r.error());
    if (p.text.empty()) continue;
    if (normalized_tokens.empty()) {
      normalized.push_back(std::move(p));
    } else {
      for (Piece& q : split_added(p, normalized_tokens)) normalized.push_back(std::move(q));
    }
  }
  // The pre-tokenizer sees the token pieces too, but split_pieces passes them through.
  if (impl.pre_tokenizer) impl.pre_tokenizer->apply(normalized);

  std::vector<uint32_t> ids;
  for (const Piece& p : normalized) {
    if (p.id) {
      ids.push_back(*p.id);
      continue;
    }
    // Each remaining piece is segmented independently and its ids appended in order.
    if (auto r = impl.model.encode(p.text, ids); !r) return fail(r.error());
  }

  // Room is reserved for every special id in the template: max_length 77 with 2 special ids leaves
  // 75 content ids, and a max_length at or below the special count leaves none.
  size_t special_count = 0;
  if (impl.single_template)
    for (const TemplateItem& item : *impl.single_template) special_count += item.ids.size();
  if (impl.truncation) {
    size_t room = impl.truncation->max_length > special_count ? impl.truncation->max_length - special_count : 0;
    if (ids.size() > room) {
      // Left truncation keeps the last `room` ids, right truncation the first.
      if (impl.truncation->left)
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      else
        ids.resize(room);
    }
  }
  // Special ids and the sequence are laid out in template order.
  if (impl.single_template) {
    std::vector<uint32_t> out;
    for (const TemplateItem& item : *impl.single_template) {
      if (item.is_sequence)
        out.insert(out.end(), ids.begin(), ids.end());
      else
        out.insert(out.end(), item.ids.begin(), item.ids.end());
    }
    ids = std::move(out);
  }
  if (impl.padding) {
    // The target is rounded up to multiple_of: 77 ids with multiple_of 8 gives 80 and 3 pad ids. A
    // fixed length below the current size adds nothing and removes nothing.
    size_t target = impl.padding->fixed.value_or(ids.size());
    if (impl.padding->multiple_of > 0 && target % impl.padding->multiple_of != 0)
      target += impl.padding->multiple_of - target % impl.padding->multiple_of;
    if (ids.size() < target) {
      std::vector<uint32_t> pad(target - ids.size(), impl.padding->pad_id);
      ids.insert(impl.padding->left ? ids.begin() : ids.end(), pad.begin(), pad.end());
    }
  }
  return ids;
}

}  // namespace tamberlin
