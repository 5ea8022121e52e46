/*
 * Loads a LiteRT shared library at run time into one shared LiteRtApi, which holds the bound
 * functions and a CPU environment. Each .tflite file then becomes a LiteRtModel: the file's bytes
 * back the LiteRT model, which is compiled for the CPU and given one managed Float32 buffer for
 * input 0 and one for output 0 of signature 0. A run copies finite values into the write-locked
 * input buffer, runs the compiled model, and copies the read-locked output back out. MusicCoCa
 * chains two such models, with the preprocessor's output used as the encoder's input. Every model
 * and buffer handle holds a reference to the api, so the library stays loaded until the last of
 * them is released.
 */
#include "engine/track/litert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/file_io.h"

namespace tamberlin {
namespace {

// "LiteRT {step} failed (status {n})" for a non-zero status.
Result<void> check(LiteRtStatus status, std::string_view step) {
  if (status == kLiteRtStatusOk) return {};
  return fail("LiteRT " + std::string(step) + " failed (status " + std::to_string(status) + ")");
}

Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
  Result<platform::FileHandle> file = platform::FileHandle::open_read(path);
  if (!file) return fail(file.error());
  // A model is a regular file: a FIFO, socket or device in its place is refused unread.
  Result<std::optional<uint64_t>> regular = file->regular_size();
  if (!regular) return fail(regular.error());
  if (!*regular) return fail(platform::not_regular_file_error());
  const uint64_t size = **regular;
  // The size is 64-bit. Where size_t is narrower, a file too large to address fails here with the
  // text for EFBIG instead of allocating a truncated vector.
  if (size > std::numeric_limits<size_t>::max()) return fail(std::string(std::strerror(EFBIG)));
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  uint64_t done = 0;
  // A short read is continued from `done`. A read of zero bytes before the stated size means the
  // file shrank, and it ends in an end-of-file error. An empty regular file skips the loop and
  // yields an empty vector.
  while (done < bytes.size()) {
    Result<size_t> n = file->read_at(done, std::span<uint8_t>(bytes).subspan(size_t(done)));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(platform::end_of_file_error());
    done += *n;
  }
  return bytes;
}

// An empty span gives true; any NaN or infinity gives false.
bool all_finite(std::span<const float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// Binds one function by name into `slot`; the error is the loader's.
template <typename Fn>
Result<void> bind(const DynamicLibrary& library, const char* name, Fn& slot) {
  Result<void*> address = library.bind(name);
  if (!address) return fail(address.error());
  slot = reinterpret_cast<Fn>(*address);
  return {};
}

}  // namespace

LiteRtApi::~LiteRtApi() {
  // The environment is destroyed through the library's own function, so this must happen before
  // the library is unloaded on the next line.
  if (environment != nullptr && destroy_environment != nullptr) destroy_environment(environment);
  environment = nullptr;
  library = DynamicLibrary();
}

LiteRtHandle& LiteRtHandle::operator=(LiteRtHandle&& other) noexcept {
  if (this != &other) {
    // The old buffer is destroyed through the old api before api_ is overwritten, because dropping
    // that reference may unload the library that holds destroy_tensor_buffer.
    if (buffer_ != nullptr) api_->destroy_tensor_buffer(buffer_);
    api_ = std::move(other.api_);
    buffer_ = std::exchange(other.buffer_, nullptr);
  }
  return *this;
}

LiteRtHandle::~LiteRtHandle() {
  // api_ is a member, and members are destroyed after this body, so the library is still loaded
  // for this call. A moved-from handle has a null buffer and does nothing here.
  if (buffer_ != nullptr) api_->destroy_tensor_buffer(buffer_);
}

LiteRtModel::LiteRtModel(LiteRtModel&& other) noexcept
    : model_bytes(std::move(other.model_bytes)),
      api(std::move(other.api)),
      model(std::exchange(other.model, nullptr)),
      compiled_model(std::exchange(other.compiled_model, nullptr)),
      input_buffer(std::move(other.input_buffer)),
      input_element_count(std::exchange(other.input_element_count, 0)),
      output_buffer(std::move(other.output_buffer)),
      output_element_count(std::exchange(other.output_element_count, 0)) {
  // A moved-from optional stays engaged, holding a handle whose buffer is null. Resetting it makes
  // the moved-from model report "Missing input" instead of passing a null buffer to LiteRT.
  other.input_buffer.reset();
  other.output_buffer.reset();
}

LiteRtModel& LiteRtModel::operator=(LiteRtModel&& other) noexcept {
  if (this != &other) {
    release_litert_model(*this);
    model_bytes = std::move(other.model_bytes);
    api = std::move(other.api);
    model = std::exchange(other.model, nullptr);
    compiled_model = std::exchange(other.compiled_model, nullptr);
    input_buffer = std::move(other.input_buffer);
    other.input_buffer.reset();
    input_element_count = std::exchange(other.input_element_count, 0);
    output_buffer = std::move(other.output_buffer);
    other.output_buffer.reset();
    output_element_count = std::exchange(other.output_element_count, 0);
  }
  return *this;
}

LiteRtModel::~LiteRtModel() { release_litert_model(*this); }

// The api reference is dropped only after every LiteRT call, because it may be the last one and
// unload the library. The bytes are freed after destroy_model because the model reads them. On a
// second call every pointer is already null, so the guarded calls are skipped and the empty api is
// never dereferenced.
void release_litert_model(LiteRtModel& m) {
  m.input_buffer.reset();
  m.output_buffer.reset();
  if (m.compiled_model != nullptr) m.api->destroy_compiled_model(std::exchange(m.compiled_model, nullptr));
  if (m.model != nullptr) m.api->destroy_model(std::exchange(m.model, nullptr));
  m.api.reset();
  m.model_bytes = std::vector<uint8_t>();
  m.input_element_count = 0;
  m.output_element_count = 0;
}

// Released explicitly in this order. Left to member destruction, the encoder would go first,
// because members are destroyed in reverse declaration order.
MusicCoCaModel::~MusicCoCaModel() {
  release_litert_model(preprocessor);
  release_litert_model(encoder);
}

Result<LiteRtApiRef> load_litert_library(const std::filesystem::path& library_path) {
  Result<DynamicLibrary> library = DynamicLibrary::open(library_path.string());
  if (!library) return fail(library.error());
  // Filled in before an environment exists. On any early return this object drops with an empty
  // library and a null environment, and the local `library` unloads the file.
  auto api = std::make_shared<LiteRtApi>();
  decltype(&::LiteRtCreateEnvironment) create_environment = nullptr;
  // Bound in this order; the first one missing stops the load and the library goes.
  for (Result<void> ok : {bind(*library, "LiteRtCreateEnvironment", create_environment),
                          bind(*library, "LiteRtDestroyEnvironment", api->destroy_environment),
                          bind(*library, "LiteRtCreateModelFromBuffer", api->create_model_from_buffer),
                          bind(*library, "LiteRtDestroyModel", api->destroy_model),
                          bind(*library, "LiteRtGetModelSignature", api->get_model_signature),
                          bind(*library, "LiteRtGetSignatureInputTensorByIndex",
                               api->get_signature_input_tensor_by_index),
                          bind(*library, "LiteRtGetSignatureOutputTensorByIndex",
                               api->get_signature_output_tensor_by_index),
                          bind(*library, "LiteRtGetRankedTensorType", api->get_ranked_tensor_type),
                          bind(*library, "LiteRtCreateOptions", api->create_options),
                          bind(*library, "LiteRtDestroyOptions", api->destroy_options),
                          bind(*library, "LiteRtSetOptionsHardwareAccelerators",
                               api->set_options_hardware_accelerators),
                          bind(*library, "LiteRtCreateCompiledModel", api->create_compiled_model),
                          bind(*library, "LiteRtDestroyCompiledModel", api->destroy_compiled_model),
                          bind(*library, "LiteRtGetCompiledModelInputBufferRequirements",
                               api->get_compiled_model_input_buffer_requirements),
                          bind(*library, "LiteRtGetCompiledModelOutputBufferRequirements",
                               api->get_compiled_model_output_buffer_requirements),
                          bind(*library, "LiteRtCreateManagedTensorBufferFromRequirements",
                               api->create_managed_tensor_buffer_from_requirements),
                          bind(*library, "LiteRtDestroyTensorBuffer", api->destroy_tensor_buffer),
                          bind(*library, "LiteRtLockTensorBuffer", api->lock_tensor_buffer),
                          bind(*library, "LiteRtUnlockTensorBuffer", api->unlock_tensor_buffer),
                          bind(*library, "LiteRtRunCompiledModel", api->run_compiled_model)}) {
    // Every bind has already run while the list was built. This loop returns the error of the
    // first failed one in list order.
    if (!ok) return fail(ok.error());
  }
  LiteRtEnvironment environment = nullptr;
  LiteRtStatus status = create_environment(0, nullptr, &environment);
  if (status != kLiteRtStatusOk) {
    // A failing call that still produced an environment has it destroyed here, while the library
    // is still loaded.
    if (environment != nullptr) api->destroy_environment(environment);
    return fail(check(status, "create CPU environment").error());
  }
  // A success with no environment is refused, because every model and buffer made later passes
  // api->environment.
  if (environment == nullptr) return fail("LiteRT returned a null environment");
  // The library moves into the api only once everything has succeeded. From then on, the last
  // holder of the api unloads it.
  api->library = std::move(*library);
  api->environment = environment;
  return api;
}

MusicCoCaFiles musiccoca_files(const std::filesystem::path& pack_folder) {
  return {pack_folder / kLiteRtLibraryFile, pack_folder / kMusicCoCaPreprocessorFile,
          pack_folder / kMusicCoCaEncoderFile};
}

Result<MusicCoCaModel> load_musiccoca(const std::filesystem::path& pack_folder) {
  return load_musiccoca(musiccoca_files(pack_folder));
}

Result<MusicCoCaModel> load_musiccoca(const MusicCoCaFiles& files) {
  Result<LiteRtApiRef> api = load_litert_library(files.library);
  if (!api) return fail(api.error());
  Result<LiteRtModel> preprocessor = load_litert_cpu_model(*api, files.preprocessor);
  if (!preprocessor) return fail(preprocessor.error());
  Result<LiteRtModel> encoder = load_litert_cpu_model(*api, files.encoder);
  if (!encoder) return fail(encoder.error());
  // Drops this function's reference. From here the two models and their buffer handles hold the
  // only references, so the library stays loaded as long as they do.
  api->reset();
  MusicCoCaModel model(std::move(*preprocessor), std::move(*encoder));
  // The tensor contract has three parts: the preprocessor takes 160000 values, the encoder gives
  // 768, and the preprocessor's output count equals the encoder's input count. On failure `model`
  // is destroyed, and dropping the last api reference unloads the library.
  if (model.preprocessor.input_element_count != kMusicCoCaWindowSamples) return fail("MusicCoCa expects10s16kHz mono");
  if (model.encoder.output_element_count != kMusicCoCaEmbeddingValues) return fail("MusicCoCa embedding ABI mismatch");
  if (model.preprocessor.output_element_count != model.encoder.input_element_count)
    return fail("MusicCoCa feature ABI mismatch");
  return model;
}

Result<LiteRtModel> load_litert_cpu_model(const LiteRtApiRef& api, const std::filesystem::path& path) {
  Result<std::vector<uint8_t>> bytes = read_whole_file(path);
  if (!bytes) return fail(bytes.error());
  // Whatever a failed step leaves made is released by this model's destructor.
  LiteRtModel m;
  // The bytes go into `m` before the model is made from them. A later move of `m` moves the
  // vector, which hands over the same heap storage, so the address LiteRT was given stays valid.
  m.model_bytes = std::move(*bytes);
  m.api = api;
  if (Result<void> ok = check(
          api->create_model_from_buffer(api->environment, m.model_bytes.data(), m.model_bytes.size(), &m.model),
          "load model");
      !ok)
    return fail(ok.error());
  // The options are not owned by `m`, so they are destroyed by hand: after a failed CPU selection,
  // and right after compiling whether or not compiling succeeded.
  LiteRtOptions options = nullptr;
  if (Result<void> ok = check(api->create_options(&options), "create options"); !ok) return fail(ok.error());
  if (LiteRtStatus status = api->set_options_hardware_accelerators(options, kLiteRtHwAcceleratorCpu);
      status != kLiteRtStatusOk) {
    api->destroy_options(options);
    return fail(check(status, "select CPU").error());
  }
  LiteRtStatus compiled = api->create_compiled_model(api->environment, m.model, options, &m.compiled_model);
  api->destroy_options(options);
  if (Result<void> ok = check(compiled, "compile CPU model"); !ok) return fail(ok.error());
  LiteRtSignature signature = nullptr;
  if (Result<void> ok = check(api->get_model_signature(m.model, 0, &signature), "get default signature"); !ok)
    return fail(ok.error());
  // Input comes before output. If the output buffer fails, `m` is destroyed, and its destructor
  // releases the input buffer already placed in it.
  auto input = create_litert_tensor_buffer(api, m.compiled_model, signature, LiteRtTensorSide::Input);
  if (!input) return fail(input.error());
  m.input_buffer.emplace(std::move(input->first));
  m.input_element_count = input->second;
  auto output = create_litert_tensor_buffer(api, m.compiled_model, signature, LiteRtTensorSide::Output);
  if (!output) return fail(output.error());
  m.output_buffer.emplace(std::move(output->first));
  m.output_element_count = output->second;
  return m;
}

Result<std::pair<LiteRtHandle, uint64_t>> create_litert_tensor_buffer(const LiteRtApiRef& api,
                                                                      LiteRtCompiledModel compiled_model,
                                                                      LiteRtSignature signature,
                                                                      LiteRtTensorSide side) {
  const bool input = side == LiteRtTensorSide::Input;
  LiteRtTensor tensor = nullptr;
  // Only tensor 0 of the chosen side is used, and buffer requirements are asked for signature 0,
  // tensor 0.
  LiteRtStatus status = input ? api->get_signature_input_tensor_by_index(signature, 0, &tensor)
                              : api->get_signature_output_tensor_by_index(signature, 0, &tensor);
  if (Result<void> ok = check(status, "get tensor"); !ok) return fail(ok.error());
  LiteRtRankedTensorType type{};
  if (Result<void> ok = check(api->get_ranked_tensor_type(tensor, &type), "get tensor type"); !ok)
    return fail(ok.error());
  const unsigned rank = type.layout.rank;
  // Only packed Float32 tensors of rank 1 to kLiteRtMaxRank are accepted. A buffer's byte size is
  // therefore its element count times 4, which the copies in run_litert_model rely on.
  if (type.element_type != kLiteRtElementTypeFloat32 || type.layout.has_strides || rank < 1 || rank > kLiteRtMaxRank)
    return fail("MusicCoCa requires packed Float32 tensors");
  // The count is the product of the dimensions; for example, dimensions [1, 160000] give 160000. A
  // dimension below 1 marks a dynamic or empty shape and is refused.
  uint64_t count = 1;
  for (unsigned i = 0; i < rank; ++i) {
    const int32_t dim = type.layout.dimensions[i];
    if (dim < 1) return fail("Dynamic MusicCoCa tensor");
    // Checked before multiplying: if count exceeds the maximum divided by dim, count times dim
    // would wrap.
    if (count > std::numeric_limits<uint64_t>::max() / uint64_t(dim)) return fail("Tensor size overflow");
    count *= uint64_t(dim);
  }
  if (count > kLiteRtMaxTensorElements) return fail("MusicCoCa tensor exceeds bound");
  LiteRtTensorBufferRequirements requirements = nullptr;
  status = input ? api->get_compiled_model_input_buffer_requirements(compiled_model, 0, 0, &requirements)
                 : api->get_compiled_model_output_buffer_requirements(compiled_model, 0, 0, &requirements);
  if (Result<void> ok = check(status, "get buffer requirements"); !ok) return fail(ok.error());
  LiteRtTensorBuffer buffer = nullptr;
  status = api->create_managed_tensor_buffer_from_requirements(api->environment, &type, requirements, &buffer);
  if (Result<void> ok = check(status, "create tensor buffer"); !ok) {
    // A failed call that still returned a buffer has it destroyed, because no handle owns it yet.
    if (buffer != nullptr) api->destroy_tensor_buffer(buffer);
    return fail(ok.error());
  }
  if (buffer == nullptr) return fail("LiteRT returned a null buffer");
  // The handle takes its own api reference, so the buffer is later destroyed through a library
  // that is still loaded.
  return std::pair<LiteRtHandle, uint64_t>(LiteRtHandle(api, buffer), count);
}

Result<std::vector<float>> run_litert_model(LiteRtModel& model, std::span<const float> values) {
  if (!model.input_buffer) return fail("Missing input");
  // The length must match exactly: 160000 samples for the preprocessor, and the preprocessor's
  // output count for the encoder. A wrong length or any NaN or infinity fails before LiteRT is
  // touched.
  if (values.size() != model.input_element_count || !all_finite(values))
    return fail("MusicCoCa input shape/finite mismatch");
  const LiteRtApi& api = *model.api;
  LiteRtTensorBuffer input = model.input_buffer->get();
  void* address = nullptr;
  if (Result<void> ok = check(api.lock_tensor_buffer(input, &address, kLiteRtLockModeWrite), "lock input"); !ok)
    return fail(ok.error());
  if (address == nullptr) {
    // Unlocked even though the mapping is null, so the buffer is not left locked for the next run.
    api.unlock_tensor_buffer(input);
    return fail("LiteRT returned a null input mapping");
  }
  // values.size_bytes() equals input_element_count times 4, the Float32 size of the buffer, so the
  // copy fills the buffer exactly.
  std::memcpy(address, values.data(), values.size_bytes());
  if (Result<void> ok = check(api.unlock_tensor_buffer(input), "unlock input"); !ok) return fail(ok.error());

  if (!model.output_buffer) return fail("Missing output");
  LiteRtTensorBuffer output = model.output_buffer->get();
  // The same two buffers serve every run, so each run overwrites the input and output left by the
  // run before.
  LiteRtTensorBuffer inputs[1] = {input};
  LiteRtTensorBuffer outputs[1] = {output};
  if (Result<void> ok = check(api.run_compiled_model(model.compiled_model, 0, 1, inputs, 1, outputs), "run CPU model");
      !ok)
    return fail(ok.error());

  address = nullptr;
  if (Result<void> ok = check(api.lock_tensor_buffer(output, &address, kLiteRtLockModeRead), "lock output"); !ok)
    return fail(ok.error());
  if (address == nullptr) {
    api.unlock_tensor_buffer(output);
    return fail("LiteRT returned a null output mapping");
  }
  // Sized from the output count fixed at load, so the copy reads exactly the buffer's Float32
  // size.
  std::vector<float> result(size_t(model.output_element_count));
  std::memcpy(result.data(), address, result.size() * sizeof(float));
  if (Result<void> ok = check(api.unlock_tensor_buffer(output), "unlock output"); !ok) return fail(ok.error());
  // Checked after unlocking, so a non-finite output still leaves the buffer unlocked and the model
  // usable.
  if (!all_finite(result)) return fail("Non-finite MusicCoCa output");
  return result;
}

Result<std::vector<float>> musiccoca_embedding(MusicCoCaModel& model, std::span<const float> window) {
  Result<MusicCoCaOutputs> outputs = musiccoca_features_and_embedding(model, window);
  if (!outputs) return fail(outputs.error());
  return std::move(outputs->embedding);
}

Result<MusicCoCaOutputs> musiccoca_features_and_embedding(MusicCoCaModel& model, std::span<const float> window) {
  Result<std::vector<float>> features = run_litert_model(model.preprocessor, window);
  if (!features) return fail(features.error());
  // The features feed the encoder as they are, and run_litert_model checks their length against
  // the encoder's input count, which the load check made equal. They are moved into the outputs
  // only after this run has read them.
  Result<std::vector<float>> embedding = run_litert_model(model.encoder, *features);
  if (!embedding) return fail(embedding.error());
  return MusicCoCaOutputs{std::move(*features), std::move(*embedding)};
}

}  // namespace tamberlin
