// engine/inference: ONNX Runtime as the engine uses it. Binding, sessions and their records,
// retained sessions, the display adapter, and the SAME-L attention operator with its kernel.
//
// The ONNX Runtime binding: loads the library from the bundle at run time, creates the one
// process environment, builds the inference sessions with their fixed options, builds named
// input tensors and reads a session's profile to prove which provider ran its kernels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "core/error.h"
#include "core/window_json.h"

namespace tamberlin {

class SameOperatorDomain;

// The OrtApi version requested from the library; a library whose version text has a lower
// minor number is refused.
inline constexpr uint32_t kOrtApiVersion = 24;
// The ONNX Runtime library inside a bundle folder.
inline constexpr const char* kOrtLibraryFile = "runtime/libonnxruntime.so";

// Describes the process environment before it is created.
struct OrtEnvironmentSettings {
  std::string name = "default";
  bool telemetry_events = true;
};

// Loads and checks the library (a relative path is first tried beside the running
// executable). Once a bind succeeded, later binds succeed at once whatever the path.
// Errors: "failed to load from `{path}`: {loader text}", "{path} does not export
// `OrtGetApiBase`", or the version refusal.
Result<OrtEnvironmentSettings> bind_onnx_runtime(const std::string& library_path);
bool onnx_runtime_bound();
// The OrtApi table of the bound library; only valid after a successful bind.
const OrtApi& ort_api();
// The version text of the bound library.
std::string onnx_runtime_version();

// The first committed record becomes the process environment (created with the first
// session); later commits are discarded. Returns whether this record was taken.
bool commit_ort_environment(OrtEnvironmentSettings settings);
// The name of the committed environment, if any.
std::optional<std::string> committed_ort_environment_name();

struct OrtSessionDeleter {
  void operator()(OrtSession* s) const;
};
struct OrtValueDeleter {
  void operator()(OrtValue* v) const;
};
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtSessionDeleter>;
using OrtValuePtr = std::unique_ptr<OrtValue, OrtValueDeleter>;

// A session together with the custom operator domain registered for it; the domain is
// released after the session.
class InferenceSession {
 public:
  InferenceSession();
  InferenceSession(OrtSessionPtr session, std::unique_ptr<SameOperatorDomain> domain);
  InferenceSession(InferenceSession&&) noexcept;
  InferenceSession& operator=(InferenceSession&&) noexcept;
  ~InferenceSession();
  OrtSession* get() const { return session_.get(); }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  std::unique_ptr<SameOperatorDomain> domain_;
  OrtSessionPtr session_;
};

// Both builders keep idle intra-op threads from spinning ("session.intra_op.allow_spinning"
// = "0"), which changes no result.
//
// A session of the render road: memory pattern off, sequential, 8 intra-op and 1 inter-op
// threads, default optimisation, profiling under `profile_prefix`, the "samel" operator
// domain; DirectML on `directml_device` when given (not available in Linux builds of
// ONNX Runtime: the build then fails); the free dimension "L" fixed when given.
Result<InferenceSession> build_ort_session(const std::string& model_path,
                                           std::optional<int32_t> directml_device,
                                           std::optional<int64_t> free_dimension_l,
                                           const std::string& profile_prefix,
                                           bool directml_arena_off);

// A CPU session of guided generation: 2 intra-op and 1 inter-op threads, basic
// optimisation, no custom operators; profiling only when a prefix is given.
Result<InferenceSession> build_cpu_session(const std::string& model_path,
                                           std::optional<int64_t> free_dimension_l,
                                           const std::optional<std::string>& profile_prefix,
                                           OrtControlOptions options);

// A CPU session with ONNX Runtime's own defaults for what it does not set: memory pattern
// off, sequential, 2 intra-op and 1 inter-op threads; no optimisation level, no execution
// provider and no custom operators.
Result<InferenceSession> build_default_cpu_session(const std::string& model_path);

// Which providers executed kernels, from a session's profile. Count keys are in ascending
// byte order. `evidence_scope` is set by the retained-session store.
struct ProfileEvidence {
  std::string file;
  std::map<std::string, uint64_t> executed_kernel_events_by_provider;
  std::map<std::string, uint64_t> cpu_kernel_ops;
  std::optional<std::string> evidence_scope;
  friend bool operator==(const ProfileEvidence&, const ProfileEvidence&) = default;
};

// Ends the session's profiling, reads the profile file and checks the DirectML expectation.
Result<ProfileEvidence> check_ort_profile(const InferenceSession& session, bool directml_expected);
// The same reading over a profile document already in memory (`file` names it).
Result<ProfileEvidence> read_ort_profile(const std::string& file, const std::string& text,
                                         bool directml_expected);

// One named input of a run; the tensor refers to the data held here.
struct NamedTensor {
  std::string name;
  OrtValuePtr value;
  std::vector<float> f32;
  std::vector<int64_t> i64;
};

// A FLOAT tensor over `data` with `shape` in CPU memory; the data is taken over. Fails when
// the data length differs from the product of the shape.
Result<NamedTensor> named_input_tensor(std::string name, std::vector<int64_t> shape,
                                       std::vector<float> data);
// The same for INT64 data (token ids and masks).
Result<NamedTensor> named_int64_input_tensor(std::string name, std::vector<int64_t> shape,
                                             std::vector<int64_t> data);

// Runs the session with the inputs and returns the named outputs in order.
Result<std::vector<OrtValuePtr>> run_session(const InferenceSession& session,
                                             const std::vector<NamedTensor>& inputs,
                                             const std::vector<std::string>& output_names);

// Time this process has spent inside ONNX Runtime: in session runs and in session creation.
// The engine-overhead benchmarks subtract it from a job's wall time.
struct OrtTimeTotals {
  double run_seconds = 0;
  double session_seconds = 0;
};
OrtTimeTotals ort_time_totals();

// The values taken back from an input tensor, its tensor released: the same memory, for
// the next input built from it.
std::vector<float> take_back_input(NamedTensor& tensor);

// A tensor's shape and its values where ONNX Runtime keeps them: valid while the value lives.
template <class Element>
struct TensorView {
  std::vector<int64_t> shape;
  std::span<const Element> data;
};
// Another element type fails with "Tensor is not FLOAT" or "Tensor is not INT32".
Result<TensorView<float>> float_tensor_view(const OrtValue* value);
Result<TensorView<int32_t>> int32_tensor_view(const OrtValue* value);

// A FLOAT tensor's shape and a copy of its values.
struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};
Result<FloatTensor> read_float_tensor(const OrtValue* value);

// An INT32 tensor's shape and a copy of its values; another element type fails with
// "Tensor is not INT32".
struct Int32Tensor {
  std::vector<int64_t> shape;
  std::vector<int32_t> data;
};
Result<Int32Tensor> read_int32_tensor(const OrtValue* value);

// The session's output names, by position.
Result<std::vector<std::string>> session_output_names(const InferenceSession& session);

}  // namespace tamberlin
