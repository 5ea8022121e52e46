// A TensorFlow Lite model read from the caller's bytes, and its compiled CPU form: every
// operator checked against the set the layer runs, shapes worked out, memory planned once,
// and one step per operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/litert/kernels.h"

namespace tamberlin::litert {

// What a model may ask for, checked when it is compiled and before anything is allocated or
// looped over: its working memory (the arena of computed tensors, graph inputs and outputs
// included, plus every operator's scratch) and so every computed tensor, and the matrix
// products of one BATCH_MATMUL.
inline constexpr int64_t kMaxWorkingBytes = int64_t(1) << 28;  // 256 MiB
inline constexpr int64_t kMaxWorkingFloats = kMaxWorkingBytes / int64_t(sizeof(float));
inline constexpr int64_t kMaxBatchProducts = int64_t(1) << 16;

// A failed call: the status it returns and the one line it writes on standard error.
struct Failure {
  int status = 0;
  std::string message;
};

struct TensorInfo {
  std::string name;
  int8_t type = 0;                    // the file's tensor type; 0 is FLOAT32
  Shape shape;                        // the shape the graph is compiled with
  std::vector<int32_t> reported;      // the shape callers see: dimensions below 1 are dynamic
  bool quantized = false;
  bool variable = false;
  bool sparse = false;
  const uint8_t* data = nullptr;      // constant contents inside the model bytes, or null
  size_t data_bytes = 0;
};

struct OperatorInfo {
  int32_t code = 0;                   // builtin operator code
  std::string custom_code;
  const void* op = nullptr;           // the file's Operator table
  std::vector<int32_t> inputs, outputs;
};

struct ParsedModel {
  std::vector<TensorInfo> tensors;
  std::vector<OperatorInfo> operators;
  std::vector<int32_t> inputs, outputs;  // of the default signature
};

// Reads and verifies a model; nothing is copied out of `bytes`, which must outlive it.
std::optional<Failure> parse_model(const void* bytes, size_t size, ParsedModel& out);

// The file format's name of a builtin operator code ("CONV_2D"), or its number.
std::string operator_name(int32_t code);

class CompiledGraph {
 public:
  static std::unique_ptr<CompiledGraph> compile(const ParsedModel& model, Failure& failure);

  size_t input_count() const { return inputs_.size(); }
  size_t output_count() const { return outputs_.size(); }
  // Element counts of the default signature's tensors.
  int64_t input_elements(size_t i) const { return element_count(shapes_[size_t(inputs_[i])]); }
  int64_t output_elements(size_t i) const { return element_count(shapes_[size_t(outputs_[i])]); }
  float* input(size_t i) { return slots_[size_t(inputs_[i])]; }
  const float* output(size_t i) const { return slots_[size_t(outputs_[i])]; }

  void run();

 private:
  using Step = std::function<void(float* const* slots)>;
  std::vector<Shape> shapes_;
  std::vector<int32_t> inputs_, outputs_;
  std::vector<Step> steps_;
  struct FreeFloats {
    void operator()(float* p) const { std::free(p); }
  };
  // Zeroed by calloc, which leaves the pages of a large arena untouched until a run uses them.
  std::unique_ptr<float[], FreeFloats> arena_;
  std::vector<std::vector<float>> owned_constants_;
  std::vector<float*> slots_;

  friend class Compiler;
};

}  // namespace tamberlin::litert
