// The shared cancellation flag that every long task polls. Copies share one atomic
// boolean; a set flag stays set.
#pragma once

#include <atomic>
#include <memory>

#include "core/error.h"

namespace tamberlin {

class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
  void request_cancel() const { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline CancelFlag new_cancel_flag() { return CancelFlag(); }
inline bool is_cancelled(const CancelFlag& flag) { return flag.is_cancelled(); }
inline void request_cancel(const CancelFlag& flag) { flag.request_cancel(); }

// Installation, download, verification and preparation stop with this error.
inline Result<void> check_preparation_cancelled(const CancelFlag& flag) {
  if (flag.is_cancelled()) return fail("Model preparation cancelled");
  return {};
}

}  // namespace tamberlin
