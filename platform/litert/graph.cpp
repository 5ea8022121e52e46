/*
 * Reads a TensorFlow Lite FlatBuffer and turns its first subgraph into a list of steps over one
 * planned block of memory. parse_model verifies the buffer and copies each tensor's metadata and
 * each operator's operand indices into a ParsedModel. Constant contents and operator options are
 * kept as pointers into the caller's bytes, so those bytes must outlive the model and any graph
 * compiled from it. CompiledGraph::compile runs a Compiler over the operators in file order: it
 * checks types and shapes, infers each output shape and records a closure that takes the slot
 * array. It then places every computed tensor in a shared arena, and run calls the closures in the
 * same order.
 */
#include "platform/litert/graph.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "tflite_schema_generated.h"

#include "platform/litert/litert_c_api.h"

namespace tamberlin::litert {
namespace {

namespace fb = tamberlin::tflite;

// Builtin operator codes of the file format that the layer runs.
enum Code : int32_t {
  kAdd = 0,
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kFullyConnected = 9,
  kL2Normalization = 11,
  kLogistic = 14,
  kMul = 18,
  kReshape = 22,
  kSoftmax = 25,
  kTanh = 28,
  kPad = 34,
  kTranspose = 39,
  kMean = 40,
  kSub = 41,
  kDiv = 42,
  kStridedSlice = 45,
  kExp = 47,
  kSlice = 65,
  kLog = 73,
  kSum = 74,
  kSqrt = 75,
  kRsqrt = 76,
  kSquare = 92,
  kAbs = 101,
  kBatchMatmul = 126,
  kGelu = 150,
};

// The file format's operator names, by builtin code.
constexpr const char* kOperatorNames[] = {
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEPTH_TO_SPACE", "DEQUANTIZE",
    "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED", "HASHTABLE_LOOKUP", "L2_NORMALIZATION", "L2_POOL_2D",
    "LOCAL_RESPONSE_NORMALIZATION", "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU",
    "RELU_N1_TO_1", "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF", "TANH",
    "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM", "EMBEDDING_LOOKUP_SPARSE", "PAD",
    "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND", "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB",
    "DIV", "SQUEEZE", "UNIDIRECTIONAL_SEQUENCE_LSTM", "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP",
    "TOPK_V2", "SPLIT", "LOG_SOFTMAX", "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST", "PRELU", "MAXIMUM",
    "ARG_MAX", "MINIMUM", "LESS", "NEG", "PADV2", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SLICE",
    "SIN", "TRANSPOSE_CONV", "SPARSE_TO_DENSE", "TILE", "EXPAND_DIMS", "EQUAL", "NOT_EQUAL", "LOG", "SUM", "SQRT",
    "RSQRT", "SHAPE", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX", "PACK", "LOGICAL_OR",
    "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "UNPACK", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY", "SQUARE",
    "ZEROS_LIKE", "FILL", "FLOOR_MOD", "RANGE", "RESIZE_NEAREST_NEIGHBOR", "LEAKY_RELU", "SQUARED_DIFFERENCE",
    "MIRROR_PAD", "ABS", "SPLIT_V", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N", "GATHER_ND", "COS", "WHERE", "RANK",
    "ELU", "REVERSE_SEQUENCE", "MATRIX_DIAG", "QUANTIZE", "MATRIX_SET_DIAG", "ROUND", "HARD_SWISH", "IF", "WHILE",
    "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY", "SEGMENT_SUM",
    "BATCH_MATMUL", "PLACEHOLDER_FOR_GREATER_OP_CODES", "CUMSUM", "CALL_ONCE", "BROADCAST_TO", "RFFT2D",
    "CONV_3D", "IMAG", "REAL", "COMPLEX_ABS", "HASHTABLE", "HASHTABLE_FIND", "HASHTABLE_IMPORT",
    "HASHTABLE_SIZE", "REDUCE_ALL", "CONV_3D_TRANSPOSE", "VAR_HANDLE", "READ_VARIABLE", "ASSIGN_VARIABLE",
    "BROADCAST_ARGS", "RANDOM_STANDARD_NORMAL", "BUCKETIZE", "RANDOM_UNIFORM", "MULTINOMIAL", "GELU",
    "DYNAMIC_UPDATE_SLICE"};

// Indexed by the format's tensor type code; the compiler below tests code 0 for FLOAT32, and codes
// 2 and 4 for INT32 and INT64 index tensors.
constexpr const char* kTypeNames[] = {"FLOAT32", "FLOAT16", "INT32",   "UINT8",      "INT64",  "STRING",
                                      "BOOL",    "INT16",   "COMPLEX64", "INT8",     "FLOAT64", "COMPLEX128",
                                      "UINT64",  "RESOURCE", "VARIANT", "UINT32",    "UINT16", "INT4"};

// Codes inside the table give its name; any other code, negative or too large, gives text such as
// "type 40" rather than indexing past the table.
std::string type_name(int8_t type) {
  if (type >= 0 && size_t(type) < std::size(kTypeNames)) return kTypeNames[size_t(type)];
  return "type " + std::to_string(type);
}

// Every failure from parse_model carries the invalid-model status, while the Compiler's refusals
// carry kLiteRtStatusUnsupported, so callers can tell a broken file from an unsupported one.
Failure invalid(std::string message) { return Failure{kLiteRtStatusInvalidModel, std::move(message)}; }

// An absent vector becomes an empty one, so a missing shape reads as rank 0 and missing operand
// lists as no operands.
std::vector<int32_t> ints(const flatbuffers::Vector<int32_t>* v) {
  return v ? std::vector<int32_t>(v->begin(), v->end()) : std::vector<int32_t>{};
}

}  // namespace

// Codes past the end of the name table still give a readable name, e.g. 200 gives "operator 200".
std::string operator_name(int32_t code) {
  if (code >= 0 && size_t(code) < std::size(kOperatorNames)) return kOperatorNames[size_t(code)];
  return "operator " + std::to_string(code);
}

// Returns nullopt on success. On failure, out may hold the tensors and operators read so far,
// because it is reset at the start and then filled as parsing goes.
std::optional<Failure> parse_model(const void* bytes, size_t size, ParsedModel& out) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  // Fewer than 8 bytes cannot hold the FlatBuffer root offset and the 4-byte file identifier,
  // which are read before anything else.
  if (data == nullptr || size < 8 || size > uint64_t(std::numeric_limits<int32_t>::max()))
    return invalid("not a TensorFlow Lite model");
  // The FlatBuffers verifier is limited to a table depth of 64 and at most 10,000,000 tables,
  // which caps the work done on a hostile or broken file.
  flatbuffers::Verifier verifier(data, size, 64, 10'000'000);
  // The identifier test comes first and is cheap; full verification then checks every offset, so
  // the accessors below stay inside the buffer.
  if (!fb::ModelBufferHasIdentifier(data) || !fb::VerifyModelBuffer(verifier))
    return invalid("not a TensorFlow Lite model");
  const fb::Model* model = fb::GetModel(data);
  // Only subgraph 0 is compiled; any other subgraph is ignored.
  if (!model->subgraphs() || model->subgraphs()->size() == 0) return invalid("the model has no subgraph");
  const fb::SubGraph* graph = model->subgraphs()->Get(0);
  const auto* buffers = model->buffers();
  const auto* codes = model->operator_codes();

  // Discards anything a previous call left in out.
  out = ParsedModel{};
  if (graph->tensors()) {
    for (const fb::Tensor* t : *graph->tensors()) {
      TensorInfo info;
      info.name = t->name() ? t->name()->str() : std::string();
      info.type = int8_t(t->type());
      for (int32_t d : ints(t->shape())) info.shape.push_back(d);
      // The signature shape is kept as the reported shape only when its rank matches the plain
      // shape; otherwise the plain shape is used twice.
      info.reported = t->shape_signature() && t->shape_signature()->size() == info.shape.size()
                          ? ints(t->shape_signature())
                          : ints(t->shape());
      const fb::QuantizationParameters* q = t->quantization();
      // A quantization table counts only when it has a scale or a zero point; an empty table, as
      // some files carry on float tensors, is ignored.
      info.quantized = q && ((q->scale() && q->scale()->size() > 0) || (q->zero_point() && q->zero_point()->size() > 0));
      info.variable = t->is_variable();
      info.sparse = t->sparsity() != nullptr;
      // Buffer index 0 is treated as no contents, so such tensors keep a null data pointer and
      // must be computed.
      if (t->buffer() != 0) {
        if (!buffers || t->buffer() >= buffers->size()) return invalid("tensor " + info.name + " names no buffer");
        const fb::Buffer* b = buffers->Get(t->buffer());
        // Contents held inside the FlatBuffer take precedence over an external offset; offsets 0
        // and 1 are treated as no contents.
        if (b->data() && b->data()->size() > 0) {
          info.data = b->data()->data();
          info.data_bytes = b->data()->size();
        } else if (b->offset() > 1) {
          // Contents stored after the FlatBuffer, at an offset from the start of the file.
          if (b->offset() > size || b->size() > size - b->offset())
            return invalid("tensor " + info.name + " has contents outside the file");
          // The check above tests offset against size before computing size - offset, so the
          // subtraction never wraps; e.g. with a 1000-byte file, offset 900 allows at most 100
          // bytes.
          info.data = data + b->offset();
          info.data_bytes = size_t(b->size());
        }
      }
      out.tensors.push_back(std::move(info));
    }
  }
  // -1 marks an absent optional operand and is accepted here; any other value must index a parsed
  // tensor.
  const auto tensor_ok = [&](int32_t id) { return id >= -1 && id < int32_t(out.tensors.size()); };
  if (graph->operators()) {
    for (const fb::Operator* op : *graph->operators()) {
      // A missing code table or an index past its end refuses the model instead of reading past
      // the vector.
      if (!codes || op->opcode_index() >= codes->size()) return invalid("an operator names no operator code");
      const fb::OperatorCode* code = codes->Get(op->opcode_index());
      OperatorInfo info;
      // The larger of the two code fields is taken, so files that fill only one of them both work:
      // builtin_code 0 with a deprecated code of 9 gives 9, and builtin_code 150 gives 150.
      info.code = std::max<int32_t>(code->builtin_code(), code->deprecated_builtin_code());
      info.custom_code = code->custom_code() ? code->custom_code()->str() : std::string();
      // Kept so the Compiler can read the operator's builtin options later; it points into the
      // model bytes.
      info.op = op;
      info.inputs = ints(op->inputs());
      info.outputs = ints(op->outputs());
      for (int32_t id : info.inputs)
        if (!tensor_ok(id)) return invalid("operator " + operator_name(info.code) + " names no tensor");
      // Unlike inputs, outputs may not be -1: every output must name a real tensor.
      for (int32_t id : info.outputs)
        if (id < 0 || !tensor_ok(id)) return invalid("operator " + operator_name(info.code) + " names no tensor");
      out.operators.push_back(std::move(info));
    }
  }
  // The first signature, when present, decides the graph inputs and outputs in its own order;
  // otherwise the subgraph's own lists are used.
  if (model->signature_defs() && model->signature_defs()->size() > 0) {
    const fb::SignatureDef* sig = model->signature_defs()->Get(0);
    if (sig->subgraph_index() != 0) return invalid("the default signature does not run subgraph 0");
    for (const auto* list : {sig->inputs(), sig->outputs()}) {
      // Picks the destination by comparing against sig->inputs(), so the first pass fills
      // out.inputs and the second fills out.outputs.
      std::vector<int32_t>& ids = list == sig->inputs() ? out.inputs : out.outputs;
      if (!list) continue;
      // The unsigned index is narrowed to int32, so a huge index turns negative and is refused by
      // the check below.
      for (const fb::TensorMap* m : *list) ids.push_back(int32_t(m->tensor_index()));
    }
  } else {
    out.inputs = ints(graph->inputs());
    out.outputs = ints(graph->outputs());
  }
  // Checks signature and subgraph indices alike; -1, accepted for operator inputs, is refused for
  // graph inputs and outputs.
  for (const auto& ids : {out.inputs, out.outputs})
    for (int32_t id : ids)
      if (id < 0 || !tensor_ok(id)) return invalid("the signature names no tensor");
  return std::nullopt;
}

// Checks every operator of a parsed model and turns it into steps over planned memory.
class Compiler {
 public:
  // Holds references only; the ParsedModel must outlive the Compiler, and the graph is filled in
  // place.
  Compiler(const ParsedModel& model, CompiledGraph& graph) : m_(model), g_(graph) {}

  // The order matters: inputs are marked known first, operators are compiled in file order, so an
  // operand must come from an earlier operator, a graph input or a constant, then outputs are
  // checked and memory is planned last.
  std::optional<Failure> run() {
    const size_t n = m_.tensors.size();
    // shapes_, known_ and constant_ are indexed by tensor id and sized to the full tensor table.
    g_.shapes_.assign(n, {});
    known_.assign(n, false);
    constant_.assign(n, nullptr);
    g_.inputs_ = m_.inputs;
    g_.outputs_ = m_.outputs;
    for (int32_t id : m_.inputs) {
      if (auto f = graph_tensor(id, "input")) return f;
      // Input shapes are taken from the declared shape; only the reported shape may differ.
      g_.shapes_[size_t(id)] = m_.tensors[size_t(id)].shape;
      known_[size_t(id)] = true;
    }
    for (size_t i = 0; i < m_.operators.size(); ++i) {
      op_ = &m_.operators[i];
      if (auto f = compile_operator()) return f;
      // Outputs become known only after their operator compiles, so an operator cannot read its
      // own output.
      for (int32_t id : op_->outputs) known_[size_t(id)] = true;
    }
    for (int32_t id : m_.outputs) {
      if (auto f = graph_tensor(id, "output")) return f;
      if (!known_[size_t(id)]) return refuse_plain("the graph output " + m_.tensors[size_t(id)].name + " is never computed");
      // The shape inferred through the operators must equal the declared one exactly, e.g. an
      // inferred [1, 10] against a declared [10] is refused.
      if (g_.shapes_[size_t(id)] != m_.tensors[size_t(id)].shape)
        return refuse_plain("the graph output " + m_.tensors[size_t(id)].name + " does not have its declared shape");
    }
    return plan_memory();
  }

 private:
  // ---- failures --------------------------------------------------------------------------
  Failure refuse(std::string what) const {
    // Prefixes the current operator's name, so op_ must point at the operator being compiled.
    return Failure{kLiteRtStatusUnsupported, "operator " + op_name() + ": " + what};
  }
  Failure refuse_plain(std::string what) const { return Failure{kLiteRtStatusUnsupported, std::move(what)}; }
  std::string op_name() const {
    // Code 32 is CUSTOM in the name table; its custom code is added to the message when present.
    if (op_->code == 32 && !op_->custom_code.empty()) return "CUSTOM (" + op_->custom_code + ")";
    return operator_name(op_->code);
  }

  // Input or output tensors of the graph must be plain FLOAT32. The shape is tested twice so that
  // a malformed shape and one over the memory bound give different messages.
  std::optional<Failure> graph_tensor(int32_t id, const char* role) const {
    const TensorInfo& t = m_.tensors[size_t(id)];
    if (t.type != 0)
      return refuse_plain(std::string("the graph ") + role + " " + t.name + " is " + type_name(t.type) +
                          ", not FLOAT32");
    if (t.quantized) return refuse_plain(std::string("the graph ") + role + " " + t.name + " is quantized");
    if (!shape_ok(t.shape, kNoBound))
      return refuse_plain(std::string("the graph ") + role + " " + t.name + " has an unsupported shape");
    if (!shape_ok(t.shape)) return refuse_plain(std::string("the graph ") + role + " " + t.name + " " + kOverBound);
    return std::nullopt;
  }

  // The limit of shapes held outside the working memory (constants, which live in the model's
  // bytes): their sizes in bytes still fit in 64 bits.
  static constexpr int64_t kNoBound = std::numeric_limits<int64_t>::max() / int64_t(sizeof(double));
  static constexpr const char* kOverBound = "exceeds the working memory bound of 256 MiB";

  // Rank 8 at most, every dimension at least 1, and at most `limit` elements.
  static bool shape_ok(const Shape& s, int64_t limit = kMaxWorkingFloats) {
    // A rank-0 shape passes with one element, so scalars are allowed.
    if (s.size() > size_t(kMaxRank)) return false;
    int64_t n = 1;
    for (int64_t d : s)
      if (d < 1 || !checked_mul(n, d, n) || n > limit) return false;
    return true;
  }

  // Scratch memory an operator asks for, counted against the working memory bound; the
  // allocation is made only once the whole model is known to fit.
  std::optional<Failure> add_scratch(int64_t floats, std::function<void()> allocate) {
    // Each request is checked alone and added to the running total; the arena is later checked
    // against what scratch leaves of the bound.
    if (floats > kMaxWorkingFloats || !checked_add(scratch_floats_, floats, scratch_floats_) ||
        scratch_floats_ > kMaxWorkingFloats)
      return refuse(std::string("its scratch ") + kOverBound);
    // The allocation is deferred, so a model refused later allocates no scratch.
    allocations_.push_back(std::move(allocate));
    return std::nullopt;
  }

  // ---- operands --------------------------------------------------------------------------
  bool has_input(size_t k) const { return k < op_->inputs.size() && op_->inputs[k] >= 0; }

  // A Float32 operand, computed earlier or constant.
  std::optional<Failure> float_input(size_t k, int32_t& id) {
    if (!has_input(k)) return refuse("input " + std::to_string(k) + " is missing");
    id = op_->inputs[k];
    const TensorInfo& t = m_.tensors[size_t(id)];
    if (t.type != 0) return refuse("tensor " + t.name + " is " + type_name(t.type) + ", not FLOAT32");
    if (t.quantized) return refuse("tensor " + t.name + " is quantized");
    if (t.sparse) return refuse("tensor " + t.name + " is sparse");
    if (t.variable) return refuse("tensor " + t.name + " is a variable");
    if (known_[size_t(id)]) return std::nullopt;
    if (t.data == nullptr) return refuse("tensor " + t.name + " is read before it is computed");
    // The byte count must equal elements times 4; e.g. a [2, 3] constant must hold exactly 24
    // bytes.
    if (!shape_ok(t.shape, kNoBound) || t.data_bytes != size_t(element_count(t.shape)) * sizeof(float))
      return refuse("constant " + t.name + " does not match its shape");
    g_.shapes_[size_t(id)] = t.shape;
    known_[size_t(id)] = true;
    // Aligned contents are used in place inside the model bytes; unaligned ones are copied into
    // memory the graph owns.
    if (reinterpret_cast<uintptr_t>(t.data) % alignof(float) == 0) {
      constant_[size_t(id)] = reinterpret_cast<const float*>(t.data);
    } else {
      std::vector<float>& copy = g_.owned_constants_.emplace_back(size_t(element_count(t.shape)));
      std::memcpy(copy.data(), t.data, t.data_bytes);
      constant_[size_t(id)] = copy.data();
    }
    return std::nullopt;
  }

  // A constant index operand (INT32 or INT64).
  std::optional<Failure> index_input(size_t k, std::vector<int64_t>& values) {
    if (!has_input(k)) return refuse("input " + std::to_string(k) + " is missing");
    const TensorInfo& t = m_.tensors[size_t(op_->inputs[k])];
    if (t.quantized) return refuse("tensor " + t.name + " is quantized");
    if (t.type != 2 && t.type != 4) return refuse("index tensor " + t.name + " is " + type_name(t.type));
    if (t.data == nullptr) return refuse("index tensor " + t.name + " is not a constant");
    const size_t width = t.type == 2 ? 4 : 8;
    const std::optional<int64_t> count = checked_element_count(t.shape);
    if (t.shape.size() > 2 || !count || *count > kNoBound || t.data_bytes != size_t(*count) * width)
      return refuse("index tensor " + t.name + " does not match its shape");
    values.clear();
    // memcpy reads each value without assuming the model bytes are aligned for int32 or int64.
    for (size_t i = 0; i < t.data_bytes; i += width) {
      if (width == 4) {
        int32_t v;
        std::memcpy(&v, t.data + i, 4);
        values.push_back(v);
      } else {
        int64_t v;
        std::memcpy(&v, t.data + i, 8);
        values.push_back(v);
      }
    }
    return std::nullopt;
  }

  // The one output of the operator, given its shape.
  std::optional<Failure> set_output(const Shape& shape, int32_t& id) {
    if (op_->outputs.size() != 1) return refuse("it must have one output");
    id = op_->outputs[0];
    const TensorInfo& t = m_.tensors[size_t(id)];
    if (t.type != 0) return refuse("tensor " + t.name + " is " + type_name(t.type) + ", not FLOAT32");
    if (t.quantized) return refuse("tensor " + t.name + " is quantized");
    // A tensor with contents is a constant and may not be overwritten, so no operator output ever
    // shares a slot with model bytes.
    if (known_[size_t(id)] || t.data != nullptr) return refuse("tensor " + t.name + " is written twice");
    if (!shape_ok(shape, kNoBound)) return refuse("its output shape is not supported");
    if (!shape_ok(shape)) return refuse(std::string("its output ") + kOverBound);
    g_.shapes_[size_t(id)] = shape;
    return std::nullopt;
  }

  const Shape& shape_of(int32_t id) const { return g_.shapes_[size_t(id)]; }
  const fb::Operator* fb_op() const { return static_cast<const fb::Operator*>(op_->op); }

  // Fused activation codes 0 to 4 map to the kernels' activations; any other code refuses the
  // operator.
  std::optional<Failure> activation_of(int8_t fused, Activation& out) {
    switch (fused) {
      case 0: out = Activation::None; return std::nullopt;
      case 1: out = Activation::Relu; return std::nullopt;
      case 2: out = Activation::ReluN1To1; return std::nullopt;
      case 3: out = Activation::Relu6; return std::nullopt;
      case 4: out = Activation::Tanh; return std::nullopt;
      default: return refuse("fused activation " + std::to_string(fused) + " is not supported");
    }
  }

  void add_step(CompiledGraph::Step step) { g_.steps_.push_back(std::move(step)); }

  // A negative axis counts from the end: -1 with rank 3 gives 2, while -4 with rank 3 gives
  // nullopt.
  static std::optional<int> axis_of(int64_t axis, size_t rank) {
    if (axis < 0) axis += int64_t(rank);
    if (axis < 0 || axis >= int64_t(rank)) return std::nullopt;
    return int(axis);
  }

  // ---- operators -------------------------------------------------------------------------
  std::optional<Failure> compile_operator() {
    // Refuses a second writer of any output before the operator's own checks run.
    for (int32_t id : op_->outputs)
      if (known_[size_t(id)]) return refuse("tensor " + m_.tensors[size_t(id)].name + " is written twice");
    switch (op_->code) {
      case kAdd: return elementwise(Binary::Add, fb_op()->builtin_options_as_AddOptions());
      case kSub: return elementwise(Binary::Sub, fb_op()->builtin_options_as_SubOptions());
      case kMul: return elementwise(Binary::Mul, fb_op()->builtin_options_as_MulOptions());
      case kDiv: return elementwise(Binary::Div, fb_op()->builtin_options_as_DivOptions());
      case kSquare: return pointwise(Unary::Square);
      case kSqrt: return pointwise(Unary::Sqrt);
      case kRsqrt: return pointwise(Unary::Rsqrt);
      case kAbs: return pointwise(Unary::Abs);
      case kLog: return pointwise(Unary::Log);
      case kExp: return pointwise(Unary::Exp);
      case kTanh: return pointwise(Unary::Tanh);
      case kLogistic: return pointwise(Unary::Logistic);
      case kGelu: {
        const fb::GeluOptions* o = fb_op()->builtin_options_as_GeluOptions();
        // Without options, or with approximate false, the erf form of GELU is used.
        return pointwise(o && o->approximate() ? Unary::GeluTanh : Unary::Gelu);
      }
      case kReshape: return reshape();
      case kTranspose: return transpose();
      case kSlice: return slice();
      case kStridedSlice: return strided_slice();
      case kConcatenation: return concatenation();
      case kPad: return pad();
      case kFullyConnected: return fully_connected_op();
      case kBatchMatmul: return batch_matmul();
      case kConv2d: return conv(false);
      case kDepthwiseConv2d: return conv(true);
      case kSoftmax: return softmax_op();
      case kMean: return reduction(true);
      case kSum: return reduction(false);
      case kL2Normalization: return l2_normalization();
      default: return refuse("the operator is not supported");
    }
  }

  template <typename Options>
  std::optional<Failure> elementwise(Binary op, const Options* options) {
    int32_t a, b, o;
    if (auto f = float_input(0, a)) return f;
    if (auto f = float_input(1, b)) return f;
    Activation act = Activation::None;
    if (options)
      if (auto f = activation_of(int8_t(options->fused_activation_function()), act)) return f;
    Shape out;
    IndexPlan plan;
    if (!broadcast_plan(shape_of(a), shape_of(b), out, plan)) return refuse("its operands do not broadcast");
    if (auto f = set_output(out, o)) return f;
    const int64_t n = element_count(out);
    // The activation runs in place over the whole output after the binary operation.
    add_step([=](float* const* t) {
      binary(op, plan, t[a], t[b], t[o]);
      apply_activation(act, t[o], n);
    });
    return std::nullopt;
  }

  // The output has the input's shape; the step applies op to every element.
  std::optional<Failure> pointwise(Unary op) {
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    if (auto f = set_output(shape_of(a), o)) return f;
    const int64_t n = element_count(shape_of(a));
    add_step([=](float* const* t) { unary(op, t[a], t[o], n); });
    return std::nullopt;
  }

  // Reshape changes only the shape, since both tensors are packed row-major, so the step copies
  // the elements unchanged.
  void copy_step(int32_t a, int32_t o, int64_t n) {
    add_step([=](float* const* t) { std::memcpy(t[o], t[a], size_t(n) * sizeof(float)); });
  }

  std::optional<Failure> reshape() {
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    std::vector<int64_t> wanted;
    // The new shape comes from the second input when present, else from the options, else from the
    // declared output shape.
    if (has_input(1)) {
      if (auto f = index_input(1, wanted)) return f;
    } else if (const fb::ReshapeOptions* options = fb_op()->builtin_options_as_ReshapeOptions();
               options && options->new_shape()) {
      for (int32_t d : *options->new_shape()) wanted.push_back(d);
    } else if (op_->outputs.size() == 1) {
      wanted = m_.tensors[size_t(op_->outputs[0])].shape;
    }
    const int64_t n = element_count(shape_of(a));
    if (wanted.size() > size_t(kMaxRank)) return refuse("its new shape is not supported");
    int64_t known = 1;
    int unknown = -1;
    for (size_t i = 0; i < wanted.size(); ++i) {
      // Only the first -1 is taken as the unknown dimension; a second -1 fails the < 1 test.
      if (wanted[i] == -1 && unknown < 0) {
        unknown = int(i);
      } else if (wanted[i] < 1) {
        return refuse("its new shape is not supported");
      } else if (!checked_mul(known, wanted[i], known) || known > n) {
        return refuse("its new shape does not hold the input");
      }
    }
    if (unknown >= 0) {
      if (n % known != 0) return refuse("its new shape does not hold the input");
      // Continuing that example, 24 / 4 fills the unknown with 6, giving [6, 4]; 10 elements with
      // [-1, 4] are refused above.
      wanted[size_t(unknown)] = n / known;
    }
    // Covers shapes with no -1, e.g. [2, 3] for 24 elements is refused, and an empty shape for
    // more than one element.
    if (checked_element_count(wanted) != n) return refuse("its new shape does not hold the input");
    if (auto f = set_output(wanted, o)) return f;
    copy_step(a, o, n);
    return std::nullopt;
  }

  std::optional<Failure> transpose() {
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    std::vector<int64_t> perm;
    if (auto f = index_input(1, perm)) return f;
    const Shape& in = shape_of(a);
    // The plan walks the output in order; each output axis i reads input axis perm[i] with that
    // axis's packed stride.
    if (perm.size() != in.size()) return refuse("its permutation does not match the input");
    int64_t strides[kMaxRank];
    packed_strides(in, strides);
    IndexPlan plan;
    plan.rank = int(in.size());
    Shape out(in.size());
    std::vector<bool> used(in.size(), false);
    for (size_t i = 0; i < perm.size(); ++i) {
      std::optional<int> p = axis_of(perm[i], in.size());
      if (!p || used[size_t(*p)]) return refuse("its permutation is not one");
      used[size_t(*p)] = true;
      // E.g. input [2, 3] has strides [3, 1]; perm [1, 0] gives output [3, 2] read with strides
      // [1, 3].
      out[i] = in[size_t(*p)];
      plan.dims[i] = out[i];
      plan.a_strides[i] = strides[*p];
    }
    // Confirms every index the plan can reach lies inside the input.
    if (!plan_within(plan, element_count(in))) return refuse("its permutation is not one");
    if (auto f = set_output(out, o)) return f;
    add_step([=](float* const* t) { gather_copy(plan, t[a], t[o]); });
    return std::nullopt;
  }

  std::optional<Failure> slice() {
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    std::vector<int64_t> begin, size;
    if (auto f = index_input(1, begin)) return f;
    if (auto f = index_input(2, size)) return f;
    const Shape& in = shape_of(a);
    if (begin.size() != in.size() || size.size() != in.size()) return refuse("its begin and size do not match the input");
    int64_t strides[kMaxRank];
    packed_strides(in, strides);
    IndexPlan plan;
    plan.rank = int(in.size());
    Shape out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const int64_t b = begin[i];
      if (b < 0 || b >= in[i]) return refuse("its slice lies outside the input");
      // A size of -1 takes the rest of the axis; e.g. dimension 5 from begin 1 gives 4.
      const int64_t s = size[i] == -1 ? in[i] - b : size[i];
      if (s < 1 || s > in[i] - b) return refuse("its slice lies outside the input");
      out[i] = s;
      plan.dims[i] = s;
      plan.a_strides[i] = strides[i];
      // The start of the slice is folded into one element offset into the input.
      plan.a_offset += b * strides[i];
    }
    if (!plan_within(plan, element_count(in))) return refuse("its slice lies outside the input");
    if (auto f = set_output(out, o)) return f;
    add_step([=](float* const* t) { gather_copy(plan, t[a], t[o]); });
    return std::nullopt;
  }

  std::optional<Failure> strided_slice() {
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    std::vector<int64_t> begin, end, step;
    if (auto f = index_input(1, begin)) return f;
    if (auto f = index_input(2, end)) return f;
    if (auto f = index_input(3, step)) return f;
    const fb::StridedSliceOptions* opt = fb_op()->builtin_options_as_StridedSliceOptions();
    const int32_t begin_mask = opt ? opt->begin_mask() : 0, end_mask = opt ? opt->end_mask() : 0;
    const int32_t shrink = opt ? opt->shrink_axis_mask() : 0;
    // With offset set, each end is taken relative to its begin.
    const bool offset = opt && opt->offset();
    if (opt && (opt->ellipsis_mask() != 0 || opt->new_axis_mask() != 0))
      return refuse("ellipsis and new-axis masks are not supported");
    const Shape& in = shape_of(a);
    if (begin.size() != in.size() || end.size() != in.size() || step.size() != in.size())
      return refuse("its begin, end and strides do not match the input");
    int64_t strides[kMaxRank];
    packed_strides(in, strides);
    IndexPlan plan;
    plan.rank = int(in.size());
    Shape out;
    for (size_t i = 0; i < in.size(); ++i) {
      const int64_t dim = in[i], s = step[i];
      if (s == 0) return refuse("a stride is 0");
      // A stride that cannot be negated is refused; every other one is used as given.
      if (s == std::numeric_limits<int64_t>::min()) return refuse("a stride lies outside the 64-bit range");
      // Clamping keeps positive-stride bounds in [0, dim] and negative-stride bounds in [-1, dim -
      // 1], where -1 lets a backward walk reach index 0.
      const int64_t lo = s > 0 ? 0 : -1, hi = s > 0 ? dim : dim - 1;
      auto clamp = [&](int64_t v) {
        // A negative index counts from the end once, then is clamped; e.g. -1 becomes dim - 1.
        if (v < 0) v += dim;
        return std::min(std::max(v, lo), hi);
      };
      // A set begin_mask bit starts at the first element for a forward stride and at the last for
      // a backward one.
      const int64_t start = (begin_mask >> i) & 1 ? (s > 0 ? 0 : dim - 1) : clamp(begin[i]);
      int64_t stop;
      // A shrunk axis takes the single element at start; its raw begin must lie in [-dim, dim).
      if ((shrink >> i) & 1) {
        stop = start + 1;
        if (begin[i] < -dim || begin[i] >= dim) return refuse("a shrunk axis lies outside the input");
      } else if ((end_mask >> i) & 1) {
        // A set end_mask bit runs to the end in the stride's direction.
        stop = s > 0 ? dim : -1;
      } else {
        int64_t e = end[i];
        if (offset && !checked_add(begin[i], end[i], e)) return refuse("its end lies outside the 64-bit range");
        stop = clamp(e);
      }
      // start and stop lie in [-1, dim]; the count is that of the indices start, start + s, ...
      // before stop.
      const int64_t span = s > 0 ? stop - start : start - stop;
      // E.g. dim 10, begin 1, end 8, stride 3: span 7 gives 1 + 6 / 3 = 3 indices, 1, 4 and 7.
      // With stride -2, begin 4 and end_mask set: stop -1, span 5, count 1 - 4 / -2 = 3, indices
      // 4, 2 and 0.
      const int64_t count = (shrink >> i) & 1 ? 1 : span < 1 ? 0 : s > 0 ? 1 + (span - 1) / s : 1 - (span - 1) / s;
      if (count < 1) return refuse("its slice is empty");
      plan.dims[i] = count;
      // A single step is never taken; any other one is shorter than the axis.
      plan.a_strides[i] = count == 1 ? 0 : strides[i] * s;
      // start lies inside the axis whenever count is at least 1, so the offset stays in the input.
      plan.a_offset += start * strides[i];
      // Shrunk axes keep a dimension of 1 in the plan but are dropped from the output shape.
      if (!((shrink >> i) & 1)) out.push_back(count);
    }
    if (!plan_within(plan, element_count(in))) return refuse("its slice lies outside the input");
    if (auto f = set_output(out, o)) return f;
    add_step([=](float* const* t) { gather_copy(plan, t[a], t[o]); });
    return std::nullopt;
  }

  std::optional<Failure> concatenation() {
    const fb::ConcatenationOptions* opt = fb_op()->builtin_options_as_ConcatenationOptions();
    Activation act = Activation::None;
    if (opt)
      if (auto f = activation_of(int8_t(opt->fused_activation_function()), act)) return f;
    // Every input is a Float32 operand; the axis comes from the options, 0 when they are absent.
    if (op_->inputs.empty()) return refuse("it has no input");
    std::vector<int32_t> ids(op_->inputs.size());
    for (size_t k = 0; k < ids.size(); ++k)
      if (auto f = float_input(k, ids[k])) return f;
    const Shape first = shape_of(ids[0]);
    std::optional<int> axis = axis_of(opt ? opt->axis() : 0, first.size());
    if (!axis) return refuse("its axis lies outside the input");
    Shape out = first;
    // The axis dimension is rebuilt as the sum over all inputs, checked against the bound at each
    // step.
    out[size_t(*axis)] = 0;
    std::vector<int64_t> chunk(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
      const Shape& s = shape_of(ids[k]);
      if (s.size() != first.size()) return refuse("its inputs differ in rank");
      for (size_t i = 0; i < s.size(); ++i)
        if (int(i) != *axis && s[i] != first[i]) return refuse("its inputs differ outside the axis");
      if (!checked_add(out[size_t(*axis)], s[size_t(*axis)], out[size_t(*axis)]) ||
          out[size_t(*axis)] > kMaxWorkingFloats)
        return refuse(std::string("its output ") + kOverBound);
    }
    int64_t inner = 1, outer = 1;
    for (size_t i = size_t(*axis) + 1; i < first.size(); ++i) inner *= first[i];
    for (int i = 0; i < *axis; ++i) outer *= first[size_t(i)];
    for (size_t k = 0; k < ids.size(); ++k) chunk[k] = shape_of(ids[k])[size_t(*axis)] * inner;
    int32_t o;
    if (auto f = set_output(out, o)) return f;
    // The output is seen as outer rows of row floats; input k fills chunk[k] floats of each row at
    // offset at. E.g. [2, 3] and [2, 5] on axis 1 give outer 2, row 8 and chunks 3 and 5.
    const int64_t row = out[size_t(*axis)] * inner, n = element_count(out);
    add_step([=](float* const* t) {
      int64_t at = 0;
      for (size_t k = 0; k < ids.size(); ++k) {
        const float* src = t[ids[k]];
        for (int64_t r = 0; r < outer; ++r)
          std::memcpy(t[o] + r * row + at, src + r * chunk[k], size_t(chunk[k]) * sizeof(float));
        at += chunk[k];
      }
      // The activation runs once over the whole output after all inputs are copied.
      apply_activation(act, t[o], n);
    });
    return std::nullopt;
  }

  std::optional<Failure> pad() {
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    std::vector<int64_t> pads;
    if (auto f = index_input(1, pads)) return f;
    const Shape& in = shape_of(a);
    // Paddings are read as a flat list of [before, after] pairs, one pair per input axis.
    if (pads.size() != 2 * in.size()) return refuse("its paddings do not match the input");
    Shape out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      if (pads[2 * i] < 0 || pads[2 * i + 1] < 0) return refuse("a padding is negative");
      if (!checked_add(in[i], pads[2 * i], out[i]) || !checked_add(out[i], pads[2 * i + 1], out[i]) ||
          out[i] > kMaxWorkingFloats)
        return refuse(std::string("its output ") + kOverBound);
    }
    // Each dimension was bounded alone above; this bounds their product.
    if (!shape_ok(out)) return refuse(std::string("its output ") + kOverBound);
    int64_t strides[kMaxRank];
    packed_strides(out, strides);
    IndexPlan plan;
    plan.rank = int(in.size());
    // The plan walks the input and writes through the output's strides, offset by the leading
    // paddings; e.g. input [2, 2] with pads [1, 0, 0, 1] gives output [3, 3] and offset 3.
    for (size_t i = 0; i < in.size(); ++i) {
      plan.dims[i] = in[i];
      plan.a_strides[i] = strides[i];
      plan.a_offset += pads[2 * i] * strides[i];
    }
    if (!plan_within(plan, element_count(out))) return refuse("its paddings lie outside the output");
    if (auto f = set_output(out, o)) return f;
    const int64_t n = element_count(out);
    add_step([=](float* const* t) {
      // The output is zeroed each run before the input is scattered in, so the padding is always
      // zero.
      std::fill(t[o], t[o] + n, 0.0f);
      scatter_copy(plan, t[a], t[o]);
    });
    return std::nullopt;
  }

  // Weights are [units, depth]; the input is read as batch rows of depth values. E.g. x [2, 3, 4]
  // with w [5, 4] gives batch 6 and output [6, 5], or [2, 3, 5] with keep_num_dims.
  std::optional<Failure> fully_connected_op() {
    const fb::FullyConnectedOptions* opt = fb_op()->builtin_options_as_FullyConnectedOptions();
    Activation act = Activation::None;
    if (opt) {
      if (auto f = activation_of(int8_t(opt->fused_activation_function()), act)) return f;
      if (opt->weights_format() != fb::FullyConnectedOptionsWeightsFormat_DEFAULT)
        return refuse("shuffled weights are not supported");
    }
    int32_t x, w, b = -1, o;
    if (auto f = float_input(0, x)) return f;
    if (auto f = float_input(1, w)) return f;
    if (has_input(2))
      if (auto f = float_input(2, b)) return f;
    const Shape& ws = shape_of(w);
    const Shape& xs = shape_of(x);
    if (ws.size() != 2) return refuse("its weights are not a matrix");
    const int64_t units = ws[0], depth = ws[1];
    // The bias is optional; when present it must hold one value per unit.
    if (b >= 0 && element_count(shape_of(b)) != units) return refuse("its bias does not match the weights");
    const int64_t count = element_count(xs);
    // The input's total count, not its last dimension, must divide by depth unless keep_num_dims
    // is set.
    if (count % depth != 0) return refuse("its input does not match the weights");
    const int64_t batch = count / depth;
    Shape out;
    if (opt && opt->keep_num_dims()) {
      if (xs.empty() || xs.back() != depth) return refuse("its input does not match the weights");
      out = xs;
      out.back() = units;
    } else {
      out = {batch, units};
    }
    if (auto f = set_output(out, o)) return f;
    add_step([=](float* const* t) {
      fully_connected(t[x], batch, depth, t[w], b >= 0 ? t[b] : nullptr, units, t[o]);
      apply_activation(act, t[o], batch * units);
    });
    return std::nullopt;
  }

  // The last two dimensions are the matrices and the leading ones broadcast. E.g. x [2, 1, 3, 4]
  // and y [5, 4, 6] give m 3, k 4, n 6, batch [2, 5] and 10 products.
  std::optional<Failure> batch_matmul() {
    const fb::BatchMatMulOptions* opt = fb_op()->builtin_options_as_BatchMatMulOptions();
    const bool adj_x = opt && opt->adj_x(), adj_y = opt && opt->adj_y();
    int32_t x, y, o;
    if (auto f = float_input(0, x)) return f;
    if (auto f = float_input(1, y)) return f;
    const Shape& xs = shape_of(x);
    const Shape& ys = shape_of(y);
    if (xs.size() < 2 || ys.size() < 2) return refuse("its operands are not matrices");
    // adj_x and adj_y read the stored matrix as transposed when picking m, k and n.
    const int64_t m = adj_x ? xs[xs.size() - 1] : xs[xs.size() - 2];
    const int64_t k = adj_x ? xs[xs.size() - 2] : xs[xs.size() - 1];
    const int64_t ky = adj_y ? ys[ys.size() - 1] : ys[ys.size() - 2];
    const int64_t n = adj_y ? ys[ys.size() - 2] : ys[ys.size() - 1];
    if (k != ky) return refuse("its operands do not multiply");
    Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2), batch;
    IndexPlan plan;
    if (!broadcast_plan(xb, yb, batch, plan)) return refuse("its batches do not broadcast");
    const std::optional<int64_t> products = checked_element_count(batch);
    // The product count is capped, since one offset pair per product is stored below.
    if (!products || *products > kMaxBatchProducts)
      return refuse("it asks for more than " + std::to_string(kMaxBatchProducts) + " matrix products");
    Shape out = batch;
    out.push_back(m);
    out.push_back(n);
    if (auto f = set_output(out, o)) return f;
    // The offsets of each batch's matrices, in output order.
    std::vector<std::pair<int64_t, int64_t>> pairs;
    pairs.reserve(size_t(*products));
    {
      int64_t xstr[kMaxRank] = {}, ystr[kMaxRank] = {};
      packed_strides(xb, xstr);
      packed_strides(yb, ystr);
      const size_t r = batch.size();
      std::vector<int64_t> idx(r, 0);
      // Walks the batch indices in output order and maps each to its place in the two operands'
      // own batch shapes.
      for (int64_t i = 0; i < *products; ++i) {
        int64_t xo = 0, yo = 0;
        for (size_t d = 0; d < r; ++d) {
          // Ranks are aligned from the right; missing leading axes and axes of size 1 add nothing,
          // which is how broadcasting reuses one matrix.
          if (d + xb.size() >= r && xb[d + xb.size() - r] != 1) xo += idx[d] * xstr[d + xb.size() - r];
          if (d + yb.size() >= r && yb[d + yb.size() - r] != 1) yo += idx[d] * ystr[d + yb.size() - r];
        }
        // Batch positions are scaled by the matrix sizes m * k and k * n to give float offsets.
        pairs.emplace_back(xo * m * k, yo * k * n);
        // Odometer step: the last index grows first and carries into the one before it.
        for (size_t d = r; d-- > 0;) {
          if (++idx[d] < batch[d]) break;
          idx[d] = 0;
        }
      }
    }
    add_step([=](float* const* t) {
      for (size_t i = 0; i < pairs.size(); ++i)
        matmul(t[x] + pairs[i].first, t[y] + pairs[i].second, t[o] + int64_t(i) * m * n, m, k, n, adj_x, adj_y);
    });
    return std::nullopt;
  }

  // Input is [batch, h, w, channels]. A regular filter is [out_c, k_h, k_w, in_c]; a depthwise one
  // is [1, k_h, k_w, out_c] with out_c a multiple of in_c.
  std::optional<Failure> conv(bool depthwise) {
    int8_t padding, fused;
    ConvPlan p;
    if (depthwise) {
      const fb::DepthwiseConv2DOptions* opt = fb_op()->builtin_options_as_DepthwiseConv2DOptions();
      // Convolutions refuse missing options rather than assume strides and padding.
      if (!opt) return refuse("its options are missing");
      padding = int8_t(opt->padding());
      fused = int8_t(opt->fused_activation_function());
      p.stride_h = opt->stride_h(), p.stride_w = opt->stride_w();
      p.dilation_h = opt->dilation_h_factor(), p.dilation_w = opt->dilation_w_factor();
    } else {
      const fb::Conv2DOptions* opt = fb_op()->builtin_options_as_Conv2DOptions();
      if (!opt) return refuse("its options are missing");
      padding = int8_t(opt->padding());
      fused = int8_t(opt->fused_activation_function());
      p.stride_h = opt->stride_h(), p.stride_w = opt->stride_w();
      p.dilation_h = opt->dilation_h_factor(), p.dilation_w = opt->dilation_w_factor();
    }
    Activation act;
    if (auto f = activation_of(fused, act)) return f;
    if (p.stride_h < 1 || p.stride_w < 1 || p.dilation_h < 1 || p.dilation_w < 1)
      return refuse("its strides and dilations must be positive");
    int32_t x, w, b = -1, o;
    if (auto f = float_input(0, x)) return f;
    if (auto f = float_input(1, w)) return f;
    if (has_input(2))
      if (auto f = float_input(2, b)) return f;
    const Shape& xs = shape_of(x);
    const Shape& ws = shape_of(w);
    if (xs.size() != 4 || ws.size() != 4) return refuse("its input and filter must have rank 4");
    p.batch = xs[0], p.in_h = xs[1], p.in_w = xs[2], p.in_c = xs[3];
    p.k_h = ws[1], p.k_w = ws[2];
    if (depthwise) {
      p.out_c = ws[3];
      if (ws[0] != 1 || p.out_c % p.in_c != 0) return refuse("its filter does not match the input channels");
      p.depth_multiplier = p.out_c / p.in_c;
    } else {
      p.out_c = ws[0];
      if (ws[3] != p.in_c) return refuse("grouped convolutions are not supported");
    }
    if (b >= 0 && element_count(shape_of(b)) != p.out_c) return refuse("its bias does not match the filter");
    int64_t eff_h, eff_w;
    // The dilated filter spans (k - 1) * dilation + 1 positions; e.g. k 3 with dilation 2 spans 5.
    if (!checked_mul(p.k_h - 1, p.dilation_h, eff_h) || !checked_mul(p.k_w - 1, p.dilation_w, eff_w))
      return refuse("its dilated filter lies outside the 64-bit range");
    ++eff_h, ++eff_w;
    // SAME gives out = ceil(in / stride) with half the needed padding, rounded down, before the
    // data; e.g. in 5, stride 2, span 3 gives out 3, total padding 2 and top 1.
    if (padding == fb::Padding_SAME) {
      p.out_h = (p.in_h + p.stride_h - 1) / p.stride_h;
      p.out_w = (p.in_w + p.stride_w - 1) / p.stride_w;
      p.pad_top = std::max<int64_t>((p.out_h - 1) * p.stride_h + eff_h - p.in_h, 0) / 2;
      p.pad_left = std::max<int64_t>((p.out_w - 1) * p.stride_w + eff_w - p.in_w, 0) / 2;
    } else if (padding == fb::Padding_VALID) {
      if (p.in_h < eff_h || p.in_w < eff_w) return refuse("its filter is larger than the input");
      // VALID uses only full windows; e.g. in 5, span 3, stride 2 gives (5 - 3) / 2 + 1 = 2.
      p.out_h = (p.in_h - eff_h) / p.stride_h + 1;
      p.out_w = (p.in_w - eff_w) / p.stride_w + 1;
    } else {
      return refuse("its padding is not supported");
    }
    if (auto f = set_output({p.batch, p.out_h, p.out_w, p.out_c}, o)) return f;
    // set_output has bounded this product, so it cannot overflow.
    const int64_t n = p.batch * p.out_h * p.out_w * p.out_c;
    if (depthwise) {
      add_step([=](float* const* t) {
        depthwise_conv2d(p, t[x], t[w], b >= 0 ? t[b] : nullptr, t[o]);
        apply_activation(act, t[o], n);
      });
    } else {
      // Rows of out_h * out_w patches of k_h * k_w * in_c values.
      int64_t floats = 1;
      for (int64_t f : {p.out_h, p.out_w, p.k_h, p.k_w, p.in_c})
        if (!checked_mul(floats, f, floats) || floats > kMaxWorkingFloats)
          return refuse(std::string("its scratch ") + kOverBound);
      // Shared by the deferred allocation and the step, so the vector is sized in plan_memory and
      // read by every run.
      auto scratch = std::make_shared<std::vector<float>>();
      const size_t size = size_t(conv2d_scratch(p));
      if (auto f = add_scratch(int64_t(size), [scratch, size] { scratch->resize(size); })) return f;
      add_step([=](float* const* t) {
        conv2d(p, t[x], t[w], b >= 0 ? t[b] : nullptr, t[o], scratch->data());
        apply_activation(act, t[o], n);
      });
    }
    return std::nullopt;
  }

  std::optional<Failure> softmax_op() {
    const fb::SoftmaxOptions* opt = fb_op()->builtin_options_as_SoftmaxOptions();
    // Softmax runs along the last axis; beta defaults to 1 when options are absent.
    const float beta = opt ? opt->beta() : 1.0f;
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    const Shape& s = shape_of(a);
    if (s.empty()) return refuse("its input has no axis");
    if (auto f = set_output(s, o)) return f;
    // The input has no zero dimension, so depth is at least 1 and the division is exact.
    const int64_t depth = s.back(), outer = element_count(s) / depth;
    add_step([=](float* const* t) { softmax(t[a], t[o], outer, depth, beta); });
    return std::nullopt;
  }

  // Normalizes along the last axis, then applies any fused activation over the whole output.
  std::optional<Failure> l2_normalization() {
    const fb::L2NormOptions* opt = fb_op()->builtin_options_as_L2NormOptions();
    Activation act = Activation::None;
    if (opt)
      if (auto f = activation_of(int8_t(opt->fused_activation_function()), act)) return f;
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    const Shape& s = shape_of(a);
    if (s.empty()) return refuse("its input has no axis");
    if (auto f = set_output(s, o)) return f;
    const int64_t depth = s.back(), outer = element_count(s) / depth, n = element_count(s);
    add_step([=](float* const* t) {
      l2_normalize(t[a], t[o], outer, depth);
      apply_activation(act, t[o], n);
    });
    return std::nullopt;
  }

  std::optional<Failure> reduction(bool mean) {
    const fb::ReducerOptions* opt = fb_op()->builtin_options_as_ReducerOptions();
    const bool keep = opt && opt->keep_dims();
    int32_t a, o;
    if (auto f = float_input(0, a)) return f;
    std::vector<int64_t> axes;
    if (auto f = index_input(1, axes)) return f;
    const Shape& s = shape_of(a);
    // A repeated axis sets the same flag twice, so duplicates are harmless; an empty axis list
    // reduces nothing.
    std::vector<bool> reduced(s.size(), false);
    for (int64_t axis : axes) {
      std::optional<int> i = axis_of(axis, s.size());
      if (!i) return refuse("an axis lies outside the input");
      reduced[size_t(*i)] = true;
    }
    Shape out;
    // E.g. [2, 3, 4] reduced over axes [1, -1] gives [2], or [2, 1, 1] with keep_dims; reducing
    // every axis without keep_dims gives a rank-0 output.
    for (size_t i = 0; i < s.size(); ++i) {
      if (!reduced[i]) out.push_back(s[i]);
      else if (keep) out.push_back(1);
    }
    if (auto f = set_output(out, o)) return f;
    ReducePlan plan = reduce_plan(s, reduced);
    auto scratch = std::make_shared<std::vector<double>>();
    const size_t size = size_t(plan.out_count);
    // The scratch holds one double per output element, counted as two floats against the bound.
    if (auto f = add_scratch(2 * int64_t(size), [scratch, size] { scratch->resize(size); })) return f;
    add_step([=](float* const* t) { reduce(plan, mean, t[a], t[o], scratch->data()); });
    return std::nullopt;
  }

  // ---- memory ----------------------------------------------------------------------------
  // Every computed tensor gets a block of one arena; a block is reused once the last
  // operator that reads its tensor has run. Graph inputs and outputs keep theirs.
  std::optional<Failure> plan_memory() {
    const size_t n = m_.tensors.size();
    constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
    std::vector<int64_t> last_use(n, -1);
    // last_use is the index of the last operator reading the tensor; -1 means no operator reads
    // it.
    for (size_t i = 0; i < m_.operators.size(); ++i)
      for (int32_t id : m_.operators[i].inputs)
        if (id >= 0) last_use[size_t(id)] = int64_t(i);
    for (int32_t id : m_.outputs) last_use[size_t(id)] = kForever;
    for (int32_t id : m_.inputs) last_use[size_t(id)] = std::max<int64_t>(last_use[size_t(id)], 0);

    struct Block {
      size_t offset, size;
      bool free;
    };
    std::vector<Block> blocks;
    size_t arena = 0;
    std::vector<ptrdiff_t> block_of(n, -1);
    auto take = [&](int32_t id) {
      // Constants and tensors already placed keep their memory.
      if (block_of[size_t(id)] >= 0 || constant_[size_t(id)]) return;
      // Rounded to 64 bytes.
      const size_t size = (size_t(element_count(g_.shapes_[size_t(id)])) + 15) / 16 * 16;
      // Best fit picks the smallest free block big enough, without splitting it; e.g. a tensor of
      // 10 floats, rounded to 16, takes a free 32-float block over a free 64-float one.
      ptrdiff_t best = -1;
      for (size_t b = 0; b < blocks.size(); ++b)
        if (blocks[b].free && blocks[b].size >= size && (best < 0 || blocks[b].size < blocks[size_t(best)].size))
          best = ptrdiff_t(b);
      if (best < 0) {
        blocks.push_back({arena, size, false});
        arena += size;
        best = ptrdiff_t(blocks.size() - 1);
      }
      blocks[size_t(best)].free = false;
      block_of[size_t(id)] = best;
    };
    auto release = [&](int32_t id, int64_t at) {
      if (id < 0 || block_of[size_t(id)] < 0 || last_use[size_t(id)] != at) return;
      blocks[size_t(block_of[size_t(id)])].free = true;
    };
    // Graph inputs are placed first, at the start of the arena.
    for (int32_t id : m_.inputs) take(id);
    for (size_t i = 0; i < m_.operators.size(); ++i) {
      // Outputs are placed before the operator's inputs are freed, so no step writes into a block
      // it is still reading.
      for (int32_t id : m_.operators[i].outputs) take(id);
      for (int32_t id : m_.operators[i].inputs) release(id, int64_t(i));
      // An output nobody reads is free again after its operator.
      for (int32_t id : m_.operators[i].outputs)
        if (last_use[size_t(id)] < 0) blocks[size_t(block_of[size_t(id)])].free = true;
    }
    // scratch_floats_ never exceeds the bound, so this subtraction cannot wrap; arena and scratch
    // together must fit.
    if (arena > size_t(kMaxWorkingFloats - scratch_floats_))
      return refuse_plain("the model needs " + std::to_string((arena + size_t(scratch_floats_)) * sizeof(float)) +
                          " bytes of working memory, more than the bound of 256 MiB");
    // Scratch is allocated only now, once the whole model is known to fit.
    for (const auto& allocate : allocations_) allocate();
    // calloc zeroes the arena and gets at least one float, so a model with no computed tensor
    // still has a non-null arena; failure throws rather than returning a Failure.
    g_.arena_.reset(static_cast<float*>(std::calloc(std::max<size_t>(arena, 1), sizeof(float))));
    if (!g_.arena_) throw std::bad_alloc();
    g_.slots_.assign(n, nullptr);
    for (size_t id = 0; id < n; ++id) {
      // Constant slots point at read-only data but hold float*; set_output refuses tensors with
      // contents, so no step's output slot is a constant.
      if (constant_[id]) g_.slots_[id] = const_cast<float*>(constant_[id]);
      else if (block_of[id] >= 0) g_.slots_[id] = g_.arena_.get() + blocks[size_t(block_of[id])].offset;
    }
    return std::nullopt;
  }

  const ParsedModel& m_;
  CompiledGraph& g_;
  const OperatorInfo* op_ = nullptr;
  // Per tensor: true once its shape in g_.shapes_ is final and its value is available to later
  // operators.
  std::vector<bool> known_;
  // Per tensor: the constant's floats, in the model bytes or in an owned copy, or null for
  // computed tensors.
  std::vector<const float*> constant_;
  // Running total of scratch floats requested, kept within kMaxWorkingFloats.
  int64_t scratch_floats_ = 0;
  // Deferred scratch allocations, run in order by plan_memory.
  std::vector<std::function<void()>> allocations_;
};

// Returns the graph on success; on refusal it fills failure and returns null, and failure is
// untouched on success.
std::unique_ptr<CompiledGraph> CompiledGraph::compile(const ParsedModel& model, Failure& failure) {
  auto graph = std::unique_ptr<CompiledGraph>(new CompiledGraph());
  if (std::optional<Failure> f = Compiler(model, *graph).run()) {
    failure = *f;
    return nullptr;
  }
  return graph;
}

// Calls every step in compile order with the slot array; graph inputs are read from their slots
// and outputs are left in theirs.
void CompiledGraph::run() {
  for (const Step& step : steps_) step(slots_.data());
}

}  // namespace tamberlin::litert
