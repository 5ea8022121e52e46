// The "diff_attn_swa" operator of the "samel" domain as an ONNX Runtime custom operator on
// the CPU provider: one kernel per node holds its head count and runs the differential
// sliding-window attention on every call.
#pragma once

#include <memory>

#include <onnxruntime_c_api.h>

#include "core/error.h"

namespace tamberlin {

inline constexpr const char* kSameDomain = "samel";
inline constexpr const char* kSameOperator = "diff_attn_swa";
inline constexpr int64_t kSameMaxHeads = 128;

// Owns the operator domain and the operator description it refers to. Release it only after
// every session that uses it.
class SameOperatorDomain {
 public:
  ~SameOperatorDomain();
  OrtCustomOpDomain* get() const { return domain_; }

 private:
  friend Result<std::unique_ptr<SameOperatorDomain>> register_same_operator();
  SameOperatorDomain() = default;
  OrtCustomOpDomain* domain_ = nullptr;
  std::unique_ptr<OrtCustomOp> op_;
};

// Creates the domain "samel" holding the operator. ONNX Runtime must be bound.
Result<std::unique_ptr<SameOperatorDomain>> register_same_operator();

}  // namespace tamberlin
