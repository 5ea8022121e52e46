// The LiteRT C functions the engine binds at run time, declared once for both sides: the
// engine's binding (engine/track/litert) and our own libLiteRt.so (platform/litert), which
// runs Float32 TensorFlow Lite graphs on the CPU. Every function returns a status, 0 on
// success; the handles are opaque.
//
// Test hooks of libLiteRt.so, read from the environment when the library is loaded:
//
//   TAMBERLIN_LITERT_FAIL="Name[@N]=Result[,Name[@N]=Result...]"
//     Name is one of the exported functions below. Without @N every call of that function
//     answers Result; with @N only its N-th call (counted from 1 since the library was
//     loaded) does. Result is a signed decimal status that the call returns without doing
//     anything, or "null": the call returns 0 but hands back a null environment, tensor
//     buffer or host address (and creates nothing).
//     Example: TAMBERLIN_LITERT_FAIL="LiteRtLockTensorBuffer@2=null,LiteRtRunCompiledModel=3"
//
//   TAMBERLIN_LITERT_TRACE=<file>
//     Appends one line per call: the function name, then the objects it made or was given
//     by kind and serial number ("environment#1", "model#2", "options#1", "compiled#1",
//     "buffer#3"), then "-> <status>". The last line, written when the library is unloaded,
//     is "unload". A compile names the instruction set its kernels use ("instructions=avx2").
//
//   TAMBERLIN_LITERT_INSTRUCTIONS=baseline|avx2|avx512
//     The widest instruction set the kernels may use; the processor may allow less.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int LiteRtStatus;

typedef struct LiteRtEnvironmentT* LiteRtEnvironment;
typedef struct LiteRtModelT* LiteRtModel;
typedef struct LiteRtSignatureT* LiteRtSignature;
typedef struct LiteRtTensorT* LiteRtTensor;
typedef struct LiteRtOptionsT* LiteRtOptions;
typedef struct LiteRtCompiledModelT* LiteRtCompiledModel;
typedef struct LiteRtTensorBufferRequirementsT* LiteRtTensorBufferRequirements;
typedef struct LiteRtTensorBufferT* LiteRtTensorBuffer;
// Environment options: the engine passes none.
typedef struct LiteRtEnvOptionT LiteRtEnvOption;
typedef size_t LiteRtParamIndex;
typedef int32_t LiteRtHwAcceleratorSet;

enum {
  kLiteRtStatusOk = 0,
  kLiteRtStatusInvalidArgument = 1,
  kLiteRtStatusOutOfMemory = 2,
  kLiteRtStatusRuntimeFailure = 3,
  kLiteRtStatusUnsupported = 4,
  kLiteRtStatusInvalidModel = 5,
};

enum { kLiteRtHwAcceleratorCpu = 1 };

enum { kLiteRtLockModeRead = 0, kLiteRtLockModeWrite = 1 };

// Element types of tensors; Float32 is the only one our layer runs.
enum {
  kLiteRtElementTypeNone = 0,
  kLiteRtElementTypeFloat32 = 1,
  kLiteRtElementTypeInt32 = 2,
  kLiteRtElementTypeUInt8 = 3,
  kLiteRtElementTypeInt64 = 4,
  kLiteRtElementTypeBool = 6,
  kLiteRtElementTypeInt16 = 7,
  kLiteRtElementTypeInt8 = 9,
  kLiteRtElementTypeFloat16 = 10,
  kLiteRtElementTypeFloat64 = 11,
};

enum { kLiteRtMaxRank = 8 };

// A tensor's layout: its rank (7 bits), whether it has strides (it is then not packed), and
// up to eight dimensions; a dimension below 1 is not known before the run.
typedef struct {
  unsigned int rank : 7;
  unsigned int has_strides : 1;
  int32_t dimensions[kLiteRtMaxRank];
} LiteRtLayout;

typedef struct {
  int32_t element_type;
  LiteRtLayout layout;
} LiteRtRankedTensorType;

LiteRtStatus LiteRtCreateEnvironment(int num_options, const LiteRtEnvOption* options,
                                     LiteRtEnvironment* environment);
LiteRtStatus LiteRtDestroyEnvironment(LiteRtEnvironment environment);

// The model reads the caller's bytes, which must stay allocated until it is destroyed.
LiteRtStatus LiteRtCreateModelFromBuffer(LiteRtEnvironment environment, const void* buffer_addr,
                                         size_t buffer_size, LiteRtModel* model);
LiteRtStatus LiteRtDestroyModel(LiteRtModel model);

// Signature 0 is the default one. Signatures and tensors belong to their model.
LiteRtStatus LiteRtGetModelSignature(LiteRtModel model, LiteRtParamIndex signature_index,
                                     LiteRtSignature* signature);
LiteRtStatus LiteRtGetSignatureInputTensorByIndex(LiteRtSignature signature, LiteRtParamIndex input_index,
                                                  LiteRtTensor* tensor);
LiteRtStatus LiteRtGetSignatureOutputTensorByIndex(LiteRtSignature signature, LiteRtParamIndex output_index,
                                                   LiteRtTensor* tensor);
LiteRtStatus LiteRtGetRankedTensorType(LiteRtTensor tensor, LiteRtRankedTensorType* ranked_tensor_type);

LiteRtStatus LiteRtCreateOptions(LiteRtOptions* options);
LiteRtStatus LiteRtDestroyOptions(LiteRtOptions options);
LiteRtStatus LiteRtSetOptionsHardwareAccelerators(LiteRtOptions options, LiteRtHwAcceleratorSet accelerators);

// Compiling checks every operator and tensor of the graph and plans its memory; the options
// may be destroyed right after. The model must outlive the compiled model.
LiteRtStatus LiteRtCreateCompiledModel(LiteRtEnvironment environment, LiteRtModel model, LiteRtOptions options,
                                       LiteRtCompiledModel* compiled_model);
LiteRtStatus LiteRtDestroyCompiledModel(LiteRtCompiledModel compiled_model);

// Requirements belong to the compiled model.
LiteRtStatus LiteRtGetCompiledModelInputBufferRequirements(LiteRtCompiledModel compiled_model,
                                                           LiteRtParamIndex signature_index,
                                                           LiteRtParamIndex input_index,
                                                           LiteRtTensorBufferRequirements* requirements);
LiteRtStatus LiteRtGetCompiledModelOutputBufferRequirements(LiteRtCompiledModel compiled_model,
                                                            LiteRtParamIndex signature_index,
                                                            LiteRtParamIndex output_index,
                                                            LiteRtTensorBufferRequirements* requirements);

// A host-memory buffer of the requirements' size; it owns its memory.
LiteRtStatus LiteRtCreateManagedTensorBufferFromRequirements(LiteRtEnvironment environment,
                                                             const LiteRtRankedTensorType* tensor_type,
                                                             LiteRtTensorBufferRequirements requirements,
                                                             LiteRtTensorBuffer* buffer);
LiteRtStatus LiteRtDestroyTensorBuffer(LiteRtTensorBuffer buffer);
// The host address stays valid until the buffer is unlocked.
LiteRtStatus LiteRtLockTensorBuffer(LiteRtTensorBuffer buffer, void** host_memory_addr, int lock_mode);
LiteRtStatus LiteRtUnlockTensorBuffer(LiteRtTensorBuffer buffer);

// Runs the graph: the inputs' values in, the outputs' values out, on the calling thread.
LiteRtStatus LiteRtRunCompiledModel(LiteRtCompiledModel compiled_model, LiteRtParamIndex signature_index,
                                    size_t num_input_buffers, LiteRtTensorBuffer* input_buffers,
                                    size_t num_output_buffers, LiteRtTensorBuffer* output_buffers);

#ifdef __cplusplus
}
#endif
