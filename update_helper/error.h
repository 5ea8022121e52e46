// The update helper's own error values: a chain of texts, outermost first, printed joined
// by ": ". Functions return Result<T>; system errors carry the operating system's message.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tamberlin::updater {

class Error {
 public:
  explicit Error(std::string text) { chain_.push_back(std::move(text)); }

  // Adds an outer text; the current chain becomes its cause.
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  const std::vector<std::string>& chain() const { return chain_; }
  std::string to_string() const;

 private:
  std::vector<std::string> chain_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// "<message> (os error N)": the error of a file or process operation.
Error os_error(int code);
// "<message> (0xHHHHHHHH)": the error of a process-handle operation, with the code placed
// in the Win32 facility the way the desktop application's logs show such errors.
Error os_handle_error(int code);

}  // namespace tamberlin::updater
