// The cancel flag shared between a long-running job and whoever may stop it.
// Long loops poll it from any thread; setting it never blocks.
#pragma once

#include <atomic>
#include <memory>

#include "core/error.h"

namespace tamberlin {

class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }
  void request_cancel() const { flag_->store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline CancelFlag new_cancel_flag() { return CancelFlag(); }
inline bool is_cancelled(const CancelFlag& flag) { return flag.is_cancelled(); }

// Fails with "Model preparation cancelled" once cancellation was requested.
inline Result<void> check_preparation_cancelled(const CancelFlag& flag) {
  if (flag.is_cancelled()) return fail("Model preparation cancelled");
  return {};
}

}  // namespace tamberlin
