/*
 * Implements the "diff_attn_swa" operator through ONNX Runtime's C custom-operator table.
 * register_same_operator fills an OrtCustomOp with plain callbacks and adds it to a new "samel"
 * domain, which the SameOperatorDomain object owns together with the description. When a session
 * builds a node, create_same_kernel reads and checks num_heads and allocates a SameKernel. On each
 * run, compute_same_attention reads q, k and v, checks their shared layout, obtains the output and
 * passes all four buffers to sliding_window_attention. Errors travel as Result inside the file and
 * become an OrtStatus only at the callback boundary.
 */
#include "engine/inference/same_operator.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/inference/attention.h"
#include "engine/inference/runtime.h"

namespace tamberlin {
namespace {

// Per-node state, allocated by create_same_kernel and deleted by destroy_same_kernel; once it is
// built, heads lies in 1..kSameMaxHeads.
struct SameKernel {
  uint64_t heads = 0;
};

// A FLOAT tensor of the kernel context: its shape, its data and its element count.
struct KernelTensor {
  std::vector<int64_t> shape;
  // Points into memory that ONNX Runtime owns, so it is usable only within the current compute
  // call.
  float* data = nullptr;
  size_t count = 0;
};

// Turns an engine error into an ORT_FAIL status carrying its text, which is returned to ONNX
// Runtime from the compute callback.
OrtStatus* status_of(const Error& error) {
  return ort_api().CreateStatus(ORT_FAIL, error.to_string().c_str());
}

// A null status means success. Otherwise the message is copied into a string before the status is
// released, so the returned error never refers to freed memory.
Result<void> check(OrtStatus* status) {
  if (!status) return {};
  std::string message = ort_api().GetErrorMessage(status);
  ort_api().ReleaseStatus(status);
  return fail(std::move(message));
}

Result<KernelTensor> same_kernel_input(const OrtValue* value) {
  const OrtApi& api = ort_api();
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto r = check(api.GetTensorTypeAndShape(value, &info)); !r) return fail(r.error());
  // Releases the type-and-shape info on every return path, including the early failures below.
  std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> guard(
      info, [](OrtTensorTypeAndShapeInfo* i) { ort_api().ReleaseTensorTypeAndShapeInfo(i); });
  ONNXTensorElementDataType type{};
  if (auto r = check(api.GetTensorElementType(info, &type)); !r) return fail(r.error());
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("SAME-L attention expects FLOAT tensors");
  size_t rank = 0;
  if (auto r = check(api.GetDimensionsCount(info, &rank)); !r) return fail(r.error());
  KernelTensor tensor;
  tensor.shape.resize(rank);
  if (auto r = check(api.GetDimensions(info, tensor.shape.data(), rank)); !r) return fail(r.error());
  // The element count is the product of the dimensions; for example, [1, 100, 8, 64] gives 51200.
  if (auto r = check(api.GetTensorShapeElementCount(info, &tensor.count)); !r) return fail(r.error());
  void* data = nullptr;
  // The same reader also serves the output tensor, whose data the kernel writes, so it asks for
  // mutable data.
  if (auto r = check(api.GetTensorMutableData(const_cast<OrtValue*>(value), &data)); !r) return fail(r.error());
  tensor.data = static_cast<float*>(data);
  return tensor;
}

OrtStatus* ORT_API_CALL create_same_kernel(const OrtCustomOp*, const OrtApi* api, const OrtKernelInfo* info,
                                           void** kernel) {
  int64_t heads = 0;
  // A missing attribute's status is released here and replaced by a clearer invalid-argument
  // message.
  OrtStatus* status = api->KernelInfoGetAttribute_int64(info, "num_heads", &heads);
  if (status) {
    api->ReleaseStatus(status);
    return api->CreateStatus(ORT_INVALID_ARGUMENT, "Missing SAME-L num_heads");
  }
  // For example, num_heads 0 or 129 is refused when the session builds the kernel, before any run.
  if (heads < 1 || heads > kSameMaxHeads)
    return api->CreateStatus(ORT_INVALID_ARGUMENT, "Unsupported SAME-L head count");
  *kernel = new SameKernel{static_cast<uint64_t>(heads)};
  return nullptr;
}

Result<void> compute(const SameKernel& kernel, OrtKernelContext* context) {
  const OrtApi& api = ort_api();
  // 1-2. the three inputs
  const char* missing[] = {"Missing q", "Missing k", "Missing v"};
  KernelTensor in[3];
  for (size_t i = 0; i < 3; ++i) {
    const OrtValue* value = nullptr;
    if (auto r = check(api.KernelContext_GetInput(context, i, &value)); !r) return r;
    // A null input fails by position with "Missing q", "Missing k" or "Missing v".
    if (!value) return fail(missing[i]);
    auto tensor = same_kernel_input(value);
    if (!tensor) return fail(tensor.error());
    in[i] = std::move(*tensor);
  }
  // 3. the layout [B, T, 2H, 64] shared by q, k and v
  const auto& s = in[0].shape;
  const int64_t H = static_cast<int64_t>(kernel.heads);
  // For example, with num_heads 8, q, k and v must all be [B, T, 16, 64] with positive B and T.
  // Any other rank, width or difference between the three fails before the output is requested.
  if (s.size() != 4 || in[1].shape != s || in[2].shape != s || s[2] != 2 * H ||
      s[3] != static_cast<int64_t>(kAttentionHeadWidth) || s[0] <= 0 || s[1] <= 0)
    return fail("SAME-L attention ABI mismatch");
  // 4. the output [B, T, H, 64]
  const int64_t out_shape[4] = {s[0], s[1], H, static_cast<int64_t>(kAttentionHeadWidth)};
  OrtValue* out_value = nullptr;
  // ONNX Runtime allocates the output with this shape; reading it back through same_kernel_input
  // supplies its data pointer and element count.
  if (auto r = check(api.KernelContext_GetOutput(context, 0, out_shape, 4, &out_value)); !r) return r;
  if (!out_value) return fail("Missing output");
  auto out = same_kernel_input(out_value);
  if (!out) return fail(out.error());
  // 5. start from zero
  std::fill(out->data, out->data + out->count, 0.0f);
  // 6. the attention
  AttentionShape shape{static_cast<uint64_t>(s[0]), static_cast<uint64_t>(s[1]), kernel.heads,
                       kAttentionHeadWidth};
  // Each span carries the element count that ONNX Runtime reported, so the attention receives the
  // buffers together with their lengths and the checked shape.
  return sliding_window_attention(std::span<const float>(in[0].data, in[0].count),
                                  std::span<const float>(in[1].data, in[1].count),
                                  std::span<const float>(in[2].data, in[2].count), shape,
                                  std::span<float>(out->data, out->count));
}

// Success maps to a null status; any failed Result becomes an ORT_FAIL status carrying the error's
// text.
OrtStatus* ORT_API_CALL compute_same_attention(void* kernel, OrtKernelContext* context) {
  auto result = compute(*static_cast<SameKernel*>(kernel), context);
  return result ? nullptr : status_of(result.error());
}

void ORT_API_CALL destroy_same_kernel(void* kernel) { delete static_cast<SameKernel*>(kernel); }

const char* ORT_API_CALL op_name(const OrtCustomOp*) { return kSameOperator; }
// A null provider type places the operator on the CPU provider.
const char* ORT_API_CALL op_provider(const OrtCustomOp*) { return nullptr; }
ONNXTensorElementDataType ORT_API_CALL float_type(const OrtCustomOp*, size_t) {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}
size_t ORT_API_CALL three_inputs(const OrtCustomOp*) { return 3; }
size_t ORT_API_CALL one_output(const OrtCustomOp*) { return 1; }
OrtCustomOpInputOutputCharacteristic ORT_API_CALL required(const OrtCustomOp*, size_t) {
  return INPUT_OUTPUT_REQUIRED;
}
OrtMemType ORT_API_CALL default_memory(const OrtCustomOp*, size_t) { return OrtMemTypeDefault; }
int ORT_API_CALL one(const OrtCustomOp*) { return 1; }
int ORT_API_CALL start_version(const OrtCustomOp*) { return 1; }
// The range from version 1 to INT32_MAX accepts the operator under any opset version of its
// domain.
int ORT_API_CALL end_version(const OrtCustomOp*) { return INT32_MAX; }

}  // namespace

// The domain is released only if its creation got far enough to set it.
SameOperatorDomain::~SameOperatorDomain() {
  if (domain_) ort_api().ReleaseCustomOpDomain(domain_);
}

Result<std::unique_ptr<SameOperatorDomain>> register_same_operator() {
  if (!onnx_runtime_bound()) return fail("ONNX Runtime is not bound");
  const OrtApi& api = ort_api();
  // The constructor is private, and this function is its friend, so a plain new is used here in
  // place of make_unique.
  std::unique_ptr<SameOperatorDomain> domain(new SameOperatorDomain());
  // 1. the domain
  if (auto r = check(api.CreateCustomOpDomain(kSameDomain, &domain->domain_)); !r) return fail(r.error());
  // 2. the operator description, as of API version 24
  auto op = std::make_unique<OrtCustomOp>();
  *op = OrtCustomOp{};
  // Tells ONNX Runtime which layout of the table to read; callbacks not assigned below stay null
  // from the value-initialisation above.
  op->version = kOrtApiVersion;
  op->GetName = op_name;
  op->GetExecutionProviderType = op_provider;
  op->GetInputType = float_type;
  op->GetInputTypeCount = three_inputs;
  op->GetOutputType = float_type;
  op->GetOutputTypeCount = one_output;
  op->KernelDestroy = destroy_same_kernel;
  op->GetInputCharacteristic = required;
  op->GetOutputCharacteristic = required;
  op->GetInputMemoryType = default_memory;
  op->GetVariadicInputMinArity = one;
  op->GetVariadicInputHomogeneity = one;
  op->GetVariadicOutputMinArity = one;
  op->GetVariadicOutputHomogeneity = one;
  // The V2 create and compute entries both return a status, which is how head-count and shape
  // errors reach ONNX Runtime.
  op->CreateKernelV2 = create_same_kernel;
  op->KernelComputeV2 = compute_same_attention;
  op->GetStartVersion = start_version;
  op->GetEndVersion = end_version;
  // 3. into the domain, which refers to the description for its whole life
  if (auto r = check(api.CustomOpDomain_Add(domain->domain_, op.get())); !r) return fail(r.error());
  // Stored only after the add succeeded; on any earlier failure, the unique pointers free the
  // description and the destructor releases the domain. The description lives on the heap, so its
  // address stays fixed while the domain refers to it.
  domain->op_ = std::move(op);
  return domain;
}

}  // namespace tamberlin
