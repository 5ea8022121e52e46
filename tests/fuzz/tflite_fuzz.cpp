// Fuzz harness for our LiteRT layer: every input is a .tflite model handed to the library's
// exported C functions from a buffer, compiled for the CPU and, when it compiles, run once with
// every input zero; everything made is released. Refusals print one line each on standard
// error, as the library does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/litert/litert_c_api.h"

namespace {

// Buffers of at most this many values each, as the engine makes them, and this many in all.
constexpr size_t kMaxBufferValues = 16'777'216;
constexpr size_t kMaxTotalValues = 4 * kMaxBufferValues;
// Signatures longer than this are not run.
constexpr size_t kMaxTensors = 64;

// The values of a packed Float32 tensor of known shape, or 0.
size_t tensor_values(const LiteRtRankedTensorType& type) {
  if (type.element_type != kLiteRtElementTypeFloat32 || type.layout.has_strides ||
      type.layout.rank > kLiteRtMaxRank)
    return 0;
  size_t count = 1;
  for (unsigned i = 0; i < type.layout.rank; ++i) {
    const int32_t dim = type.layout.dimensions[i];
    if (dim < 1 || count > kMaxBufferValues / size_t(dim)) return 0;
    count *= size_t(dim);
  }
  return count;
}

// What one input makes, released in the order the engine releases it.
struct Made {
  LiteRtEnvironment environment = nullptr;
  LiteRtModel model = nullptr;
  LiteRtCompiledModel compiled = nullptr;
  std::vector<LiteRtTensorBuffer> inputs, outputs;
  std::vector<size_t> output_values;

  ~Made() {
    for (LiteRtTensorBuffer b : inputs) LiteRtDestroyTensorBuffer(b);
    for (LiteRtTensorBuffer b : outputs) LiteRtDestroyTensorBuffer(b);
    if (compiled) LiteRtDestroyCompiledModel(compiled);
    if (model) LiteRtDestroyModel(model);
    if (environment) LiteRtDestroyEnvironment(environment);
  }
};

// A buffer for tensor `index` of the signature's inputs or outputs, or null when the tensor
// does not exist or is not one the engine would make a buffer for.
LiteRtTensorBuffer make_buffer(Made& made, LiteRtSignature signature, size_t index, bool input, size_t& total,
                               size_t& values) {
  LiteRtTensor tensor = nullptr;
  LiteRtRankedTensorType type;
  LiteRtTensorBufferRequirements requirements = nullptr;
  LiteRtTensorBuffer buffer = nullptr;
  if ((input ? LiteRtGetSignatureInputTensorByIndex(signature, index, &tensor)
             : LiteRtGetSignatureOutputTensorByIndex(signature, index, &tensor)) != kLiteRtStatusOk ||
      LiteRtGetRankedTensorType(tensor, &type) != kLiteRtStatusOk)
    return nullptr;
  values = tensor_values(type);
  if (values == 0 || values > kMaxTotalValues - total) return nullptr;
  if ((input ? LiteRtGetCompiledModelInputBufferRequirements(made.compiled, 0, index, &requirements)
             : LiteRtGetCompiledModelOutputBufferRequirements(made.compiled, 0, index, &requirements)) !=
          kLiteRtStatusOk ||
      LiteRtCreateManagedTensorBufferFromRequirements(made.environment, &type, requirements, &buffer) !=
          kLiteRtStatusOk)
    return nullptr;
  total += values;
  void* host = nullptr;
  if (input && LiteRtLockTensorBuffer(buffer, &host, kLiteRtLockModeWrite) == kLiteRtStatusOk) {
    if (host) std::memset(host, 0, values * sizeof(float));
    LiteRtUnlockTensorBuffer(buffer);
  }
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Made made;
  if (LiteRtCreateEnvironment(0, nullptr, &made.environment) != kLiteRtStatusOk) return 0;
  if (LiteRtCreateModelFromBuffer(made.environment, data, size, &made.model) != kLiteRtStatusOk) return 0;
  LiteRtOptions options = nullptr;
  if (LiteRtCreateOptions(&options) != kLiteRtStatusOk) return 0;
  if (LiteRtSetOptionsHardwareAccelerators(options, kLiteRtHwAcceleratorCpu) != kLiteRtStatusOk) {
    LiteRtDestroyOptions(options);
    return 0;
  }
  const LiteRtStatus compiled = LiteRtCreateCompiledModel(made.environment, made.model, options, &made.compiled);
  LiteRtDestroyOptions(options);
  if (compiled != kLiteRtStatusOk) return 0;

  LiteRtSignature signature = nullptr;
  if (LiteRtGetModelSignature(made.model, 0, &signature) != kLiteRtStatusOk) return 0;
  size_t total = 0;
  for (bool input : {true, false}) {
    std::vector<LiteRtTensorBuffer>& buffers = input ? made.inputs : made.outputs;
    for (size_t i = 0;; ++i) {
      LiteRtTensor tensor = nullptr;
      if ((input ? LiteRtGetSignatureInputTensorByIndex(signature, i, &tensor)
                 : LiteRtGetSignatureOutputTensorByIndex(signature, i, &tensor)) != kLiteRtStatusOk)
        break;
      if (i == kMaxTensors) return 0;
      size_t values = 0;
      LiteRtTensorBuffer buffer = make_buffer(made, signature, i, input, total, values);
      if (!buffer) return 0;
      buffers.push_back(buffer);
      if (!input) made.output_values.push_back(values);
    }
  }
  if (LiteRtRunCompiledModel(made.compiled, 0, made.inputs.size(), made.inputs.data(), made.outputs.size(),
                             made.outputs.data()) != kLiteRtStatusOk)
    return 0;
  // Every output value is read, as the engine reads them.
  float sum = 0;
  for (size_t i = 0; i < made.outputs.size(); ++i) {
    void* host = nullptr;
    if (LiteRtLockTensorBuffer(made.outputs[i], &host, kLiteRtLockModeRead) != kLiteRtStatusOk) continue;
    const float* values = static_cast<const float*>(host);
    for (size_t k = 0; values && k < made.output_values[i]; ++k) sum += values[k];
    LiteRtUnlockTensorBuffer(made.outputs[i]);
  }
  volatile float sink = sum;
  (void)sink;
  return 0;
}
