// Error values with a chain of context texts. The outermost text comes first; the
// whole chain prints as one line joined by ": ". Functions return Result<T>.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) { chain_.push_back(std::move(text)); }
  explicit Error(const char* text) : Error(std::string(text)) {}
  explicit Error(std::string_view text) : Error(std::string(text)) {}

  // Adds an outer text: the current texts become its causes.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost text alone.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The causes, outermost first, without the message.
  std::vector<std::string> causes() const {
    return chain_.size() > 1 ? std::vector<std::string>(chain_.begin() + 1, chain_.end())
                             : std::vector<std::string>{};
  }
  const std::vector<std::string>& chain() const { return chain_; }

  // The code of a failure meant for the user (a track job's error code) that this chain
  // ends in; it stays when outer texts are added.
  Error& with_user_code(int code) & {
    user_code_ = code;
    return *this;
  }
  Error&& with_user_code(int code) && {
    user_code_ = code;
    return std::move(*this);
  }
  std::optional<int> user_code() const { return user_code_; }

  // The message and every cause joined by ": ".
  std::string to_string() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::optional<int> user_code_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps the error of a failed result in an outer context text.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return result;
}

}  // namespace tamberlin
