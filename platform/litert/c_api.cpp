// The exported C functions of libLiteRt.so over the parsed and compiled graphs, with the
// two test hooks described in litert_c_api.h.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/litert/dense.h"
#include "platform/litert/graph.h"
#include "platform/litert/litert_c_api.h"

using tamberlin::litert::CompiledGraph;
using tamberlin::litert::Failure;
using tamberlin::litert::ParsedModel;

// The object behind LiteRtEnvironment; serial only names it in trace lines.
struct LiteRtEnvironmentT {
  int serial = 0;
};

// A tensor handle refers into its model's parsed tensors by id. It stays valid while that model
// lives.
struct LiteRtTensorT {
  const ParsedModel* model = nullptr;
  int32_t id = 0;
};

struct LiteRtSignatureT {
  std::vector<LiteRtTensorT> inputs, outputs;
};

// signature's tensors point at this object's `parsed`, so the model must keep its address. It is
// only made on the heap and handed out as a pointer.
struct LiteRtModelT {
  int serial = 0;
  ParsedModel parsed;
  LiteRtSignatureT signature;
};

struct LiteRtOptionsT {
  int serial = 0;
  LiteRtHwAcceleratorSet accelerators = 0;
};

// The byte size of one compiled tensor: its element count times sizeof(float).
struct LiteRtTensorBufferRequirementsT {
  size_t bytes = 0;
};

// Requirement handles given out point into `inputs` and `outputs`, so they last until this
// compiled model is destroyed.
struct LiteRtCompiledModelT {
  int serial = 0;
  std::unique_ptr<CompiledGraph> graph;
  std::vector<LiteRtTensorBufferRequirementsT> inputs, outputs;
};

// `values` is sized once at creation. While `locked` is set, a second lock and a run that uses the
// buffer are refused.
struct LiteRtTensorBufferT {
  int serial = 0;
  std::vector<float> values;
  bool locked = false;
};

namespace {

// ---- test hooks ------------------------------------------------------------------------

struct Fault {
  // Status returns `status` without doing the work. Null does nothing and returns Ok, so any
  // out-handle stays null. StatusAfterWork does the work and then turns an Ok result into
  // `status`.
  enum Kind { Status, Null, StatusAfterWork } kind = Status;
  int status = 0;
};

// Calls to each name are counted from 1, so nth = 2 hits only the second call.
struct FaultRule {
  long nth = 0;  // 0: every call
  Fault fault;
};

// All state is keyed by exported function name (rules, calls) or by object kind (serials), and it
// is shared by every call in the process.
struct Hooks {
  std::map<std::string, std::vector<FaultRule>> rules;
  std::map<std::string, long> calls;
  FILE* trace = nullptr;
  std::map<std::string, int> serials;
};

// A function-local static is built on first use, so the load-time constructor can rely on it
// whatever order globals are initialised in.
Hooks& hooks() {
  static Hooks h;
  return h;
}

// "Name[@N]=Result" items separated by commas; a malformed item is reported and ignored.
void read_fault_rules(const char* text) {
  // Example: "LiteRtRunCompiledModel@2=3,LiteRtCreateOptions=null,X=5+" gives status 3 on the
  // second run, a null handle with Ok on every options create, and status 5 after the work on
  // every call to X.
  std::string all(text);
  size_t start = 0;
  // Using `<=` lets the item after the last comma be read. Empty items, from ",," or a trailing
  // comma, are skipped. The loop ends once start passes the end.
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "libLiteRt: ignoring fault rule \"%s\"\n", item.c_str());
      continue;
    }
    std::string name = item.substr(0, eq), result = item.substr(eq + 1);
    FaultRule rule;
    if (size_t at = name.find('@'); at != std::string::npos) {
      // strtol gives 0 for text that is not a number, and 0 means every call.
      rule.nth = std::strtol(name.c_str() + at + 1, nullptr, 10);
      name.resize(at);
    }
    if (result == "null") {
      rule.fault.kind = Fault::Null;
    } else {
      if (!result.empty() && result.back() == '+') {
        rule.fault.kind = Fault::StatusAfterWork;
        result.pop_back();
      }
      char* rest = nullptr;
      rule.fault.status = int(std::strtol(result.c_str(), &rest, 10));
      // Rejects an empty status ("=" alone, or "+" alone after it is stripped) and any text after
      // the number.
      if (result.empty() || *rest != '\0') {
        std::fprintf(stderr, "libLiteRt: ignoring fault rule \"%s\"\n", item.c_str());
        continue;
      }
    }
    hooks().rules[name].push_back(rule);
  }
}

// Runs when the library is loaded, so the rules and the trace file are read once for the whole
// process.
__attribute__((constructor)) void on_load() {
  if (const char* text = std::getenv("TAMBERLIN_LITERT_FAIL")) read_fault_rules(text);
  if (const char* path = std::getenv("TAMBERLIN_LITERT_TRACE"); path && *path) {
    // "ae" appends to the file and opens it close-on-exec.
    hooks().trace = std::fopen(path, "ae");
    if (!hooks().trace) std::fprintf(stderr, "libLiteRt: cannot open trace file %s: %s\n", path, std::strerror(errno));
  }
}

// Runs at unload, so a trace ends with an "unload" line.
__attribute__((destructor)) void on_unload() {
  if (FILE* f = hooks().trace) {
    std::fputs("unload\n", f);
    std::fclose(f);
    hooks().trace = nullptr;
  }
}

std::string tag(const char* kind, int serial) { return std::string(kind) + "#" + std::to_string(serial); }

// Serials count per kind and start at 1.
int next_serial(const char* kind) { return ++hooks().serials[kind]; }

// One exported call: counts it, looks up its fault, and writes its trace line at the end.
class Call {
 public:
  // The call is counted before rules are looked up. Every matching rule is checked, so the last
  // one wins: with "X=1,X@2=null", call 2 of X gets Null and the others get status 1.
  explicit Call(const char* name) : name_(name) {
    const long n = ++hooks().calls[name];
    if (auto it = hooks().rules.find(name); it != hooks().rules.end())
      for (const FaultRule& rule : it->second)
        if (rule.nth == 0 || rule.nth == n) fault_ = rule.fault;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool fails_now() const { return fault_ && fault_->kind == Fault::Status; }
  bool hands_back_null() const { return fault_ && fault_->kind == Fault::Null; }
  void note(const std::string& object) { line_ += " " + object; }

  // Only an Ok result is replaced by an after-work fault. The trace line reads "Name tags ->
  // status", flushed so it survives a crash.
  LiteRtStatus done(LiteRtStatus status) {
    if (status == kLiteRtStatusOk && fault_ && fault_->kind == Fault::StatusAfterWork) status = fault_->status;
    if (FILE* f = hooks().trace) {
      std::fprintf(f, "%s%s -> %d\n", name_, line_.c_str(), status);
      std::fflush(f);
    }
    return status;
  }
  // A faulted call that does nothing.
  LiteRtStatus faulted() { return done(fault_->kind == Fault::Status ? fault_->status : kLiteRtStatusOk); }

 private:
  const char* name_;
  std::optional<Fault> fault_;
  std::string line_;
};

// Prints the failure's message to stderr and returns its status through done, so the failure is
// traced too.
LiteRtStatus refuse(Call& call, const Failure& failure) {
  std::fprintf(stderr, "libLiteRt: %s\n", failure.message.c_str());
  return call.done(failure.status);
}

// Codes not listed here map to kLiteRtElementTypeNone.
int32_t element_type_of(int8_t file_type) {
  switch (file_type) {
    case 0: return kLiteRtElementTypeFloat32;
    case 1: return kLiteRtElementTypeFloat16;
    case 2: return kLiteRtElementTypeInt32;
    case 3: return kLiteRtElementTypeUInt8;
    case 4: return kLiteRtElementTypeInt64;
    case 6: return kLiteRtElementTypeBool;
    case 7: return kLiteRtElementTypeInt16;
    case 9: return kLiteRtElementTypeInt8;
    case 10: return kLiteRtElementTypeFloat64;
    default: return kLiteRtElementTypeNone;
  }
}

// Whether the type's known dimensions multiply to exactly `values`.
bool type_counts(const LiteRtRankedTensorType& type, size_t values) {
  // Rank is checked first so the loop stays inside `dimensions`. A zero or negative dimension
  // fails. The division check stops the product from passing `values` or overflowing. Example for
  // 12 values: [3,4] gives 3 then 12, a match; [5,3] gives 5, and 5 > 12/3 fails.
  if (type.layout.rank > kLiteRtMaxRank) return false;
  size_t count = 1;
  for (unsigned i = 0; i < type.layout.rank; ++i) {
    const int32_t dim = type.layout.dimensions[i];
    if (dim < 1 || count > values / size_t(dim)) return false;
    count *= size_t(dim);
  }
  return count == values;
}

}  // namespace

extern "C" {

// Each create follows the same order: reject a null out-pointer, null the output, then apply any
// fault, so a faulted or failed call never leaves a stale handle. Any options are refused as
// Unsupported.
LiteRtStatus LiteRtCreateEnvironment(int num_options, const LiteRtEnvOption* options, LiteRtEnvironment* environment) {
  Call call("LiteRtCreateEnvironment");
  if (environment == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  *environment = nullptr;
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  if (num_options != 0 || options != nullptr) return call.done(kLiteRtStatusUnsupported);
  auto* env = new (std::nothrow) LiteRtEnvironmentT{next_serial("environment")};
  if (!env) return call.done(kLiteRtStatusOutOfMemory);
  *environment = env;
  call.note(tag("environment", env->serial));
  return call.done(kLiteRtStatusOk);
}

// Deleting null does nothing. A faulted destroy leaves the object alive.
LiteRtStatus LiteRtDestroyEnvironment(LiteRtEnvironment environment) {
  Call call("LiteRtDestroyEnvironment");
  if (environment) call.note(tag("environment", environment->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  delete environment;
  return call.done(kLiteRtStatusOk);
}

// On a parse failure the unique_ptr frees the half-built model. The signature's handles are taken
// from made->parsed, which stays at its heap address after release.
LiteRtStatus LiteRtCreateModelFromBuffer(LiteRtEnvironment environment, const void* buffer_addr, size_t buffer_size,
                                         LiteRtModel* model) {
  Call call("LiteRtCreateModelFromBuffer");
  if (model == nullptr || environment == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  *model = nullptr;
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  auto made = std::make_unique<LiteRtModelT>();
  if (std::optional<Failure> f = tamberlin::litert::parse_model(buffer_addr, buffer_size, made->parsed))
    return refuse(call, *f);
  for (int32_t id : made->parsed.inputs) made->signature.inputs.push_back({&made->parsed, id});
  for (int32_t id : made->parsed.outputs) made->signature.outputs.push_back({&made->parsed, id});
  made->serial = next_serial("model");
  call.note(tag("model", made->serial));
  *model = made.release();
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtDestroyModel(LiteRtModel model) {
  Call call("LiteRtDestroyModel");
  if (model) call.note(tag("model", model->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  delete model;
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtGetModelSignature(LiteRtModel model, LiteRtParamIndex signature_index, LiteRtSignature* signature) {
  Call call("LiteRtGetModelSignature");
  if (model == nullptr || signature == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  call.note(tag("model", model->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  // Only signature 0 exists.
  if (signature_index != 0) return call.done(kLiteRtStatusInvalidArgument);
  *signature = &model->signature;
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtGetSignatureInputTensorByIndex(LiteRtSignature signature, LiteRtParamIndex input_index,
                                                  LiteRtTensor* tensor) {
  Call call("LiteRtGetSignatureInputTensorByIndex");
  if (signature == nullptr || tensor == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  if (input_index >= signature->inputs.size()) return call.done(kLiteRtStatusInvalidArgument);
  *tensor = &signature->inputs[input_index];
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtGetSignatureOutputTensorByIndex(LiteRtSignature signature, LiteRtParamIndex output_index,
                                                   LiteRtTensor* tensor) {
  Call call("LiteRtGetSignatureOutputTensorByIndex");
  if (signature == nullptr || tensor == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  if (output_index >= signature->outputs.size()) return call.done(kLiteRtStatusInvalidArgument);
  *tensor = &signature->outputs[output_index];
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtGetRankedTensorType(LiteRtTensor tensor, LiteRtRankedTensorType* type) {
  Call call("LiteRtGetRankedTensorType");
  if (tensor == nullptr || type == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  // The id comes from the parsed input or output list that the handle was built from.
  const tamberlin::litert::TensorInfo& info = tensor->model->tensors[size_t(tensor->id)];
  std::memset(type, 0, sizeof *type);
  type->element_type = element_type_of(info.type);
  // The rank as it is (up to 127); only the first eight dimensions fit.
  type->layout.rank = unsigned(std::min<size_t>(info.reported.size(), 127));
  type->layout.has_strides = 0;
  // Dimensions past kLiteRtMaxRank are dropped, and the unused slots stay zero from the memset: a
  // rank of 10 fills only the first kLiteRtMaxRank.
  for (size_t i = 0; i < info.reported.size() && i < size_t(kLiteRtMaxRank); ++i)
    type->layout.dimensions[i] = info.reported[i];
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtCreateOptions(LiteRtOptions* options) {
  Call call("LiteRtCreateOptions");
  if (options == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  *options = nullptr;
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  // Accelerators start at 0, meaning none chosen.
  auto* made = new (std::nothrow) LiteRtOptionsT{next_serial("options"), 0};
  if (!made) return call.done(kLiteRtStatusOutOfMemory);
  call.note(tag("options", made->serial));
  *options = made;
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtDestroyOptions(LiteRtOptions options) {
  Call call("LiteRtDestroyOptions");
  if (options) call.note(tag("options", options->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  delete options;
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtSetOptionsHardwareAccelerators(LiteRtOptions options, LiteRtHwAcceleratorSet accelerators) {
  Call call("LiteRtSetOptionsHardwareAccelerators");
  if (options == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  call.note(tag("options", options->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  // Only the CPU alone is accepted; a set with other bits is Unsupported.
  if (accelerators != kLiteRtHwAcceleratorCpu) return call.done(kLiteRtStatusUnsupported);
  options->accelerators = accelerators;
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtCreateCompiledModel(LiteRtEnvironment environment, LiteRtModel model, LiteRtOptions options,
                                       LiteRtCompiledModel* compiled_model) {
  Call call("LiteRtCreateCompiledModel");
  if (environment == nullptr || model == nullptr || compiled_model == nullptr)
    return call.done(kLiteRtStatusInvalidArgument);
  *compiled_model = nullptr;
  call.note(tag("model", model->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  // No options, or options with no accelerators, are accepted. Otherwise the CPU bit must be in
  // the set.
  if (options && options->accelerators != 0 && (options->accelerators & kLiteRtHwAcceleratorCpu) == 0)
    return call.done(kLiteRtStatusUnsupported);
  auto made = std::make_unique<LiteRtCompiledModelT>();
  Failure failure;
  // compile reports ordinary failures through `failure` with a null graph. Allocation failure
  // arrives as bad_alloc and becomes OutOfMemory.
  try {
    made->graph = CompiledGraph::compile(model->parsed, failure);
  } catch (const std::bad_alloc&) {
    return refuse(call, Failure{kLiteRtStatusOutOfMemory, "not enough memory to compile the model"});
  }
  if (!made->graph) return refuse(call, Failure{failure.status, "cannot compile the model: " + failure.message});
  // Example: an input of 128 elements needs 512 bytes.
  for (size_t i = 0; i < made->graph->input_count(); ++i)
    made->inputs.push_back({size_t(made->graph->input_elements(i)) * sizeof(float)});
  for (size_t i = 0; i < made->graph->output_count(); ++i)
    made->outputs.push_back({size_t(made->graph->output_elements(i)) * sizeof(float)});
  made->serial = next_serial("compiled");
  call.note(tag("compiled", made->serial));
  // The trace records which instruction set the dense kernels chose.
  call.note(std::string("instructions=") + tamberlin::litert::dense().instruction_set);
  *compiled_model = made.release();
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtDestroyCompiledModel(LiteRtCompiledModel compiled_model) {
  Call call("LiteRtDestroyCompiledModel");
  if (compiled_model) call.note(tag("compiled", compiled_model->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  delete compiled_model;
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtGetCompiledModelInputBufferRequirements(LiteRtCompiledModel compiled_model,
                                                           LiteRtParamIndex signature_index,
                                                           LiteRtParamIndex input_index,
                                                           LiteRtTensorBufferRequirements* requirements) {
  Call call("LiteRtGetCompiledModelInputBufferRequirements");
  if (compiled_model == nullptr || requirements == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  call.note(tag("compiled", compiled_model->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  if (signature_index != 0 || input_index >= compiled_model->inputs.size())
    return call.done(kLiteRtStatusInvalidArgument);
  *requirements = &compiled_model->inputs[input_index];
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtGetCompiledModelOutputBufferRequirements(LiteRtCompiledModel compiled_model,
                                                            LiteRtParamIndex signature_index,
                                                            LiteRtParamIndex output_index,
                                                            LiteRtTensorBufferRequirements* requirements) {
  Call call("LiteRtGetCompiledModelOutputBufferRequirements");
  if (compiled_model == nullptr || requirements == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  call.note(tag("compiled", compiled_model->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  if (signature_index != 0 || output_index >= compiled_model->outputs.size())
    return call.done(kLiteRtStatusInvalidArgument);
  *requirements = &compiled_model->outputs[output_index];
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtCreateManagedTensorBufferFromRequirements(LiteRtEnvironment environment,
                                                             const LiteRtRankedTensorType* tensor_type,
                                                             LiteRtTensorBufferRequirements requirements,
                                                             LiteRtTensorBuffer* buffer) {
  Call call("LiteRtCreateManagedTensorBufferFromRequirements");
  if (environment == nullptr || tensor_type == nullptr || requirements == nullptr || buffer == nullptr)
    return call.done(kLiteRtStatusInvalidArgument);
  *buffer = nullptr;
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  // Only float32 buffers exist, and the byte size must be a whole number of floats.
  if (tensor_type->element_type != kLiteRtElementTypeFloat32 || requirements->bytes % sizeof(float) != 0)
    return call.done(kLiteRtStatusUnsupported);
  // The buffer holds exactly the values of the type it is made for; a type whose dimensions
  // count other values than the compiled tensor (a shape signature that disagrees with the
  // shape) gets no buffer, since its caller would read and write that many.
  if (!type_counts(*tensor_type, requirements->bytes / sizeof(float))) return call.done(kLiteRtStatusInvalidArgument);
  auto made = std::make_unique<LiteRtTensorBufferT>();
  try {
    // Values start at zero, and an allocation failure becomes OutOfMemory.
    made->values.assign(requirements->bytes / sizeof(float), 0.0f);
  } catch (const std::bad_alloc&) {
    return call.done(kLiteRtStatusOutOfMemory);
  }
  made->serial = next_serial("buffer");
  call.note(tag("buffer", made->serial));
  *buffer = made.release();
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtDestroyTensorBuffer(LiteRtTensorBuffer buffer) {
  Call call("LiteRtDestroyTensorBuffer");
  if (buffer) call.note(tag("buffer", buffer->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  delete buffer;
  return call.done(kLiteRtStatusOk);
}

// One lock at a time, whatever the mode: read and write both hand out the same writable pointer. A
// second lock before unlock is a RuntimeFailure.
LiteRtStatus LiteRtLockTensorBuffer(LiteRtTensorBuffer buffer, void** host_memory_addr, int lock_mode) {
  Call call("LiteRtLockTensorBuffer");
  if (buffer == nullptr || host_memory_addr == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  call.note(tag("buffer", buffer->serial) + " mode=" + std::to_string(lock_mode));
  *host_memory_addr = nullptr;
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  if (lock_mode != kLiteRtLockModeRead && lock_mode != kLiteRtLockModeWrite)
    return call.done(kLiteRtStatusInvalidArgument);
  if (buffer->locked) return call.done(kLiteRtStatusRuntimeFailure);
  buffer->locked = true;
  *host_memory_addr = buffer->values.data();
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtUnlockTensorBuffer(LiteRtTensorBuffer buffer) {
  Call call("LiteRtUnlockTensorBuffer");
  if (buffer == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  call.note(tag("buffer", buffer->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  // Unlocking a buffer that is not locked is a RuntimeFailure.
  if (!buffer->locked) return call.done(kLiteRtStatusRuntimeFailure);
  buffer->locked = false;
  return call.done(kLiteRtStatusOk);
}

LiteRtStatus LiteRtRunCompiledModel(LiteRtCompiledModel compiled_model, LiteRtParamIndex signature_index,
                                    size_t num_input_buffers, LiteRtTensorBuffer* input_buffers,
                                    size_t num_output_buffers, LiteRtTensorBuffer* output_buffers) {
  Call call("LiteRtRunCompiledModel");
  if (compiled_model == nullptr) return call.done(kLiteRtStatusInvalidArgument);
  call.note(tag("compiled", compiled_model->serial));
  if (call.fails_now() || call.hands_back_null()) return call.faulted();
  CompiledGraph& graph = *compiled_model->graph;
  // Everything is checked before any copy, so a refused run leaves the graph and every buffer
  // unchanged.
  if (signature_index != 0 || num_input_buffers != graph.input_count() ||
      num_output_buffers != graph.output_count() || (num_input_buffers && !input_buffers) ||
      (num_output_buffers && !output_buffers))
    return call.done(kLiteRtStatusInvalidArgument);
  for (size_t i = 0; i < num_input_buffers; ++i) {
    const LiteRtTensorBufferT* b = input_buffers[i];
    // A locked buffer is refused, so memory handed to a caller is never read or written during the
    // run.
    if (!b || b->locked || int64_t(b->values.size()) != graph.input_elements(i))
      return call.done(kLiteRtStatusInvalidArgument);
  }
  for (size_t i = 0; i < num_output_buffers; ++i) {
    const LiteRtTensorBufferT* b = output_buffers[i];
    if (!b || b->locked || int64_t(b->values.size()) != graph.output_elements(i))
      return call.done(kLiteRtStatusInvalidArgument);
  }
  // The graph works on its own storage: inputs are copied in, run, and outputs copied out, so a
  // buffer may be reused right after the call.
  for (size_t i = 0; i < num_input_buffers; ++i)
    std::memcpy(graph.input(i), input_buffers[i]->values.data(), input_buffers[i]->values.size() * sizeof(float));
  // run() reports no status, so a run that passes the checks always returns Ok unless a fault rule
  // changes it.
  graph.run();
  for (size_t i = 0; i < num_output_buffers; ++i)
    std::memcpy(output_buffers[i]->values.data(), graph.output(i), output_buffers[i]->values.size() * sizeof(float));
  return call.done(kLiteRtStatusOk);
}

}  // extern "C"
