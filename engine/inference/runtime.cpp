/*
 * Binds ONNX Runtime at run time from a shared library, then builds sessions, runs them and reads
 * their tensors and profiles through the bound API table. One process-wide record, guarded by a
 * mutex, holds the API pointer, the version text, the committed environment settings and the
 * lazily created environment that every session shares. The entry points that reach ONNX Runtime
 * check through require_bound that bind_onnx_runtime has succeeded. Session builders layer their
 * own options over a shared base, create the session under a timer and pair it with any
 * custom-operator domain. Time spent in Run and CreateSession adds up in two atomic totals.
 */
#include "engine/inference/runtime.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <onnxruntime_session_options_config_keys.h>

#include "core/json/json.h"
#include "engine/inference/same_operator.h"
#include "platform/dynamic_library.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Process-wide binding state: the library stays loaded until the process ends.
struct Binding {
  std::mutex mutex;
  const OrtApi* api = nullptr;
  std::string version;
  std::optional<OrtEnvironmentSettings> committed;
  OrtEnv* env = nullptr;  // never released: lives as long as the process
};

// Allocated once and never destroyed, so the record, and ort_api() reading it, stay usable in any
// destructor that runs at process exit.
Binding& binding() {
  static Binding* b = new Binding();
  return *b;
}

// ONNX Runtime's own log lines never reach standard output: every message is dropped.
void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// A null status means success; otherwise the message is copied out before the status is released,
// and the copy becomes the failure.
Result<void> ort_check(OrtStatus* status) {
  if (!status) return {};
  const OrtApi& api = ort_api();
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return fail(std::move(message));
}

// The minor number of a version text such as "1.24.2": the second dot-separated field,
// an unsigned decimal number with an optional leading "+".
std::optional<uint64_t> version_minor(const std::string& text) {
  size_t first = text.find('.');
  if (first == std::string::npos) return std::nullopt;
  size_t second = text.find('.', first + 1);
  std::string_view field(text.data() + first + 1,
                         (second == std::string::npos ? text.size() : second) - first - 1);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // from_chars must consume the whole field: "1.24.2" gives 24 and "1.+7" gives 7, while "1.24rc",
  // "1.x" and "1" give nothing.
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return value;
}

// The library file to load and the path that messages name. A relative path is tried
// beside the running executable first; otherwise it is the path as given, which messages
// name unchanged, while the loader gets it made absolute so that a bare file name is never
// looked up on the system's library search path.
struct LibraryPath {
  std::string load;
  std::string shown;
};

LibraryPath resolve_library_path(const std::string& path) {
  fs::path given(path);
  // Example: "lib/x.so" with the executable in "/opt/app" loads "/opt/app/lib/x.so" when that
  // exists; otherwise it loads the path made absolute against the working directory, and messages
  // still show "lib/x.so".
  if (given.is_absolute()) return {path, path};
  std::string folder = executable_folder();
  if (!folder.empty()) {
    std::error_code ec;
    fs::path beside = fs::path(folder) / given;
    if (fs::exists(beside, ec)) return {beside.string(), beside.string()};
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(given, ec);
  // If making the path absolute fails, the loader gets the path as given.
  return {ec ? path : absolute.string(), path};
}

std::string bad_version_text(const std::string& path, const std::string& version) {
  // The expected minor number is the binding's API version, matching the check in
  // bind_onnx_runtime that the minor number is at least that version.
  return "Tamberlin ONNX Runtime binding (API " + std::to_string(kOrtApiVersion) +
         ") is not compatible with the ONNX Runtime binary found at `" + path +
         "`; expected version >= '1." + std::to_string(kOrtApiVersion) + ".x', but got '" + version +
         "'";
}

// Creates the shared environment on first use under the mutex and returns the same pointer
// afterwards; the API must already be bound. When nothing was committed, default settings are
// committed here, so commit_ort_environment fails from then on.
Result<OrtEnv*> process_environment() {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  if (b.env) return b.env;
  if (!b.committed) b.committed = OrtEnvironmentSettings{};
  OrtEnv* env = nullptr;
  // Verbose level, but the logger drops every message.
  if (auto r = ort_check(b.api->CreateEnvWithCustomLogger(discard_log, nullptr, ORT_LOGGING_LEVEL_VERBOSE,
                                                           b.committed->name.c_str(), &env));
      !r)
    return fail(r.error());
  if (b.committed->telemetry_events) {
    if (auto r = ort_check(b.api->EnableTelemetryEvents(env)); !r) {
      // On telemetry failure the environment is released and not stored, so the next call tries
      // again.
      b.api->ReleaseEnv(env);
      return fail(r.error());
    }
  }
  b.env = env;
  return env;
}

struct OptionsDeleter {
  void operator()(OrtSessionOptions* o) const { ort_api().ReleaseSessionOptions(o); }
};
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OptionsDeleter>;

// Options every session shares. Idle intra-op threads block at once instead of spinning
// between parallel sections and between runs: they would otherwise keep every core busy
// while the engine works between runs. Scheduling only; no result changes.
Result<OptionsPtr> base_options(int intra_threads) {
  const OrtApi& api = ort_api();
  OrtSessionOptions* raw = nullptr;
  if (auto r = ort_check(api.CreateSessionOptions(&raw)); !r) return fail(r.error());
  // Owning the options from here releases them on every early return below.
  OptionsPtr options(raw);
  if (auto r = ort_check(api.DisableMemPattern(raw)); !r) return fail(r.error());
  if (auto r = ort_check(api.SetSessionExecutionMode(raw, ORT_SEQUENTIAL)); !r) return fail(r.error());
  if (auto r = ort_check(api.SetIntraOpNumThreads(raw, intra_threads)); !r) return fail(r.error());
  // One inter-op thread and sequential execution, so parallelism comes only from the intra_threads
  // count.
  if (auto r = ort_check(api.SetInterOpNumThreads(raw, 1)); !r) return fail(r.error());
  if (auto r = ort_check(api.AddSessionConfigEntry(raw, kOrtSessionOptionsConfigAllowIntraOpSpinning, "0")); !r)
    return fail(r.error());
  return options;
}

Result<void> require_bound() {
  if (!onnx_runtime_bound()) return fail("ONNX Runtime is not bound");
  return {};
}

// Nanoseconds spent inside ONNX Runtime's Run and CreateSession calls.
std::atomic<uint64_t> run_nanoseconds{0};
std::atomic<uint64_t> session_nanoseconds{0};

class CallTimer {
 public:
  // Adds the time between construction and destruction to `total`; relaxed order suffices because
  // the totals are only summed and read, never used to order other memory.
  explicit CallTimer(std::atomic<uint64_t>& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~CallTimer() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    total_.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                     std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t>& total_;
  std::chrono::steady_clock::time_point start_;
};

Result<OrtSessionPtr> create_session(const std::string& model_path, const OrtSessionOptions* options) {
  std::error_code ec;
  // Checked first so a missing model gives this plain message rather than one from ONNX Runtime.
  if (!fs::exists(model_path, ec)) return fail("File at `" + model_path + "` does not exist");
  auto env = process_environment();
  if (!env) return fail(env.error());
  OrtSession* session = nullptr;
  OrtStatus* status = nullptr;
  {
    // The timer's scope closes before the status is checked, so only CreateSession itself is
    // counted.
    CallTimer timer(session_nanoseconds);
    status = ort_api().CreateSession(*env, model_path.c_str(), options, &session);
  }
  if (auto r = ort_check(status); !r) return fail(r.error());
  return OrtSessionPtr(session);
}

// The entry of the DirectML provider table that appends the provider.
struct DmlProviderTable {
  // The provider table from GetExecutionProviderApi is read through this struct, so the append
  // function must be the table's first entry.
  OrtStatus*(ORT_API_CALL* SessionOptionsAppendExecutionProvider_DML)(OrtSessionOptions* options,
                                                                      int device_id);
};


Result<NamedTensor> make_tensor(std::string name, const std::vector<int64_t>& shape, void* data,
                                size_t element_size, size_t count, ONNXTensorElementDataType type) {
  if (auto r = require_bound(); !r) return fail(r.error());
  // Product of the dimensions, checked before each multiply: for d > 0, product > UINT64_MAX / d
  // means product * d would overflow. Example: {2, 3, 4} needs count 24, and any zero dimension
  // needs count 0.
  uint64_t product = 1;
  for (int64_t d : shape) {
    if (d < 0) return fail("Tensor shape has a negative dimension");
    if (d != 0 && product > UINT64_MAX / static_cast<uint64_t>(d)) return fail("Tensor shape overflow");
    product *= static_cast<uint64_t>(d);
  }
  if (product != count) return fail("Tensor data length does not match its shape");
  const OrtApi& api = ort_api();
  OrtMemoryInfo* info = nullptr;
  if (auto r = ort_check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info)); !r)
    return fail(r.error());
  OrtValue* value = nullptr;
  // The tensor wraps `data` in place without copying, so the buffer must outlive the returned
  // value; the byte length is count times element_size.
  auto r = ort_check(api.CreateTensorWithDataAsOrtValue(info, data, count * element_size, shape.data(),
                                                        shape.size(), type, &value));
  // Released on both paths, since the memory info is needed only while the value is created.
  api.ReleaseMemoryInfo(info);
  if (!r) return fail(r.error());
  NamedTensor tensor;
  tensor.name = std::move(name);
  tensor.value.reset(value);
  return tensor;
}

}  // namespace

// --- Binding ---------------------------------------------------------------------------------

Result<OrtEnvironmentSettings> bind_onnx_runtime(const std::string& library_path) {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  // A second bind returns default settings without loading again, even when given another path.
  if (b.api) return OrtEnvironmentSettings{};
  const auto [load_path, path] = resolve_library_path(library_path);
  auto library = DynamicLibrary::open(load_path);
  if (!library) return fail("failed to load from `" + path + "`: " + library.error().to_string());
  using GetApiBase = const OrtApiBase*(ORT_API_CALL*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(library->symbol("OrtGetApiBase"));
  if (!get_api_base) return fail(path + " does not export `OrtGetApiBase`");
  const OrtApiBase* base = get_api_base();
  const char* version_text = base ? base->GetVersionString() : nullptr;
  std::string version = version_text ? version_text : "";
  auto minor = version_minor(version);
  // A missing or unreadable version, or a minor number below the binding's API version, is
  // rejected before the API table is requested; that table may still come back null.
  if (!minor || *minor < kOrtApiVersion) return fail(bad_version_text(path, version));
  const OrtApi* api = base->GetApi(kOrtApiVersion);
  if (!api) return fail(bad_version_text(path, version));
  // Kept loaded for the process so the function pointers in `api` stay valid.
  library->keep_for_process();
  b.api = api;
  b.version = version;
  // The returned defaults can be adjusted and passed to commit_ort_environment before the first
  // session is built.
  return OrtEnvironmentSettings{};
}

bool onnx_runtime_bound() {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  return b.api != nullptr;
}

// No lock and no check: callers must have bound first, and after that the pointer never changes.
const OrtApi& ort_api() { return *binding().api; }

std::string onnx_runtime_version() {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  return b.version;
}

bool commit_ort_environment(OrtEnvironmentSettings settings) {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  // The first commit wins, and that includes the defaults process_environment commits.
  if (b.committed) return false;
  b.committed = std::move(settings);
  return true;
}

std::optional<std::string> committed_ort_environment_name() {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  if (!b.committed) return std::nullopt;
  return b.committed->name;
}

void OrtSessionDeleter::operator()(OrtSession* s) const { ort_api().ReleaseSession(s); }
void OrtValueDeleter::operator()(OrtValue* v) const { ort_api().ReleaseValue(v); }

InferenceSession::InferenceSession() = default;
InferenceSession::InferenceSession(OrtSessionPtr session, std::unique_ptr<SameOperatorDomain> domain)
    : domain_(std::move(domain)), session_(std::move(session)) {}
InferenceSession::InferenceSession(InferenceSession&&) noexcept = default;
InferenceSession& InferenceSession::operator=(InferenceSession&& other) noexcept {
  if (this != &other) {
    session_.reset();  // the old session goes before the domain it may use
    domain_ = std::move(other.domain_);
    session_ = std::move(other.session_);
  }
  return *this;
}
// The session is released explicitly while the domain it may use still exists.
InferenceSession::~InferenceSession() { session_.reset(); }

// --- Session builders ------------------------------------------------------------------------

Result<InferenceSession> build_ort_session(const std::string& model_path,
                                           std::optional<int32_t> directml_device,
                                           std::optional<int64_t> free_dimension_l,
                                           const std::string& profile_prefix, bool directml_arena_off) {
  if (auto r = require_bound(); !r) return fail(r.error());
  const OrtApi& api = ort_api();
  auto options = base_options(8);  // steps 1-5; the optimisation level stays ONNX Runtime's default
  if (!options) return fail(options.error());
  OrtSessionOptions* o = options->get();
  // Profiling is always on here; check_ort_profile later ends it and reads the file.
  if (auto r = ort_check(api.EnableProfiling(o, profile_prefix.c_str())); !r) return fail(r.error());
  // The domain is registered on the options and later moved into the session, so it lives as long
  // as the session.
  auto domain = register_same_operator();
  if (!domain) return fail(domain.error());
  if (auto r = ort_check(api.AddCustomOpDomain(o, (*domain)->get())); !r) return fail(r.error());
  if (directml_device) {
    if (directml_arena_off) {
      // Added before the provider is appended, and only when a DirectML device is given.
      if (auto r = ort_check(api.AddSessionConfigEntry(o, "ep.dml.disable_memory_arena", "1")); !r)
        return fail(r.error());
    }
    const void* table = nullptr;
    OrtStatus* status = api.GetExecutionProviderApi("DML", kOrtApiVersion, &table);
    // The status is released before the check; either a status or a null table means DirectML is
    // unavailable.
    if (status) api.ReleaseStatus(status);
    if (status || !table) return fail("DirectML is not supported in this build of ONNX Runtime");
    auto dml = static_cast<const DmlProviderTable*>(table);
    if (auto r = ort_check(dml->SessionOptionsAppendExecutionProvider_DML(o, *directml_device)); !r)
      return fail(r.error());
  }
  if (free_dimension_l) {
    // Fixes the free dimension named "L" to this length.
    if (auto r = ort_check(api.AddFreeDimensionOverrideByName(o, "L", *free_dimension_l)); !r)
      return fail(r.error());
  }
  auto session = create_session(model_path, o);
  if (!session) return fail(session.error());
  return InferenceSession(std::move(*session), std::move(*domain));
}

Result<InferenceSession> build_cpu_session(const std::string& model_path,
                                           std::optional<int64_t> free_dimension_l,
                                           const std::optional<std::string>& profile_prefix,
                                           OrtControlOptions control) {
  if (auto r = require_bound(); !r) return fail(r.error());
  const OrtApi& api = ort_api();
  // Two intra-op threads, with basic graph optimisation set on the next line.
  auto options = base_options(2);
  if (!options) return fail(options.error());
  OrtSessionOptions* o = options->get();
  if (auto r = ort_check(api.SetSessionGraphOptimizationLevel(o, ORT_ENABLE_BASIC)); !r) return fail(r.error());
  if (control.disable_prepacking) {
    if (auto r = ort_check(api.AddSessionConfigEntry(o, "session.disable_prepacking", "1")); !r)
      return fail(r.error());
  }
  if (control.device_initializers) {
    if (auto r = ort_check(api.AddSessionConfigEntry(o, "session.use_device_allocator_for_initializers", "1"));
        !r)
      return fail(r.error());
  }
  if (control.cpu_arena_off) {
    if (auto r = ort_check(api.DisableCpuMemArena(o)); !r) return fail(r.error());
  }
  if (profile_prefix) {
    if (auto r = ort_check(api.EnableProfiling(o, profile_prefix->c_str())); !r) return fail(r.error());
  }
  if (free_dimension_l) {
    if (auto r = ort_check(api.AddFreeDimensionOverrideByName(o, "L", *free_dimension_l)); !r)
      return fail(r.error());
  }
  auto session = create_session(model_path, o);
  if (!session) return fail(session.error());
  // No custom operator domain is registered for this builder.
  return InferenceSession(std::move(*session), nullptr);
}

// Shared options only: no profiling, the default optimisation level and no overrides.
Result<InferenceSession> build_default_cpu_session(const std::string& model_path) {
  if (auto r = require_bound(); !r) return fail(r.error());
  auto options = base_options(2);
  if (!options) return fail(options.error());
  auto session = create_session(model_path, options->get());
  if (!session) return fail(session.error());
  return InferenceSession(std::move(*session), nullptr);
}

// --- Profile evidence ------------------------------------------------------------------------

Result<ProfileEvidence> read_ort_profile(const std::string& file, const std::string& text,
                                         bool directml_expected) {
  auto document = json::parse(text);
  if (!document) return fail(document.error());
  if (!document->is_array()) return fail("ORT profile array");
  ProfileEvidence evidence;
  evidence.file = file;
  // Only events whose args carry a string provider are counted, and CPU events are also counted by
  // op_name when present. Example: a single event with provider "CPUExecutionProvider" and op_name
  // "MatMul" yields one CPU count and one MatMul count, then fails when directml_expected is true.
  for (const json::Value& event : document->items()) {
    const json::Value* args = event.find("args");
    const json::Value* provider = args ? args->find("provider") : nullptr;
    if (!provider || !provider->is_string()) continue;
    ++evidence.executed_kernel_events_by_provider[provider->text()];
    if (provider->text() != "CPUExecutionProvider") continue;
    const json::Value* op = args->find("op_name");
    if (op && op->is_string()) ++evidence.cpu_kernel_ops[op->text()];
  }
  bool used_directml = evidence.executed_kernel_events_by_provider.contains("DmlExecutionProvider");
  if (!directml_expected && used_directml) return fail("CPU decoder unexpectedly used DirectML");
  if (directml_expected && !used_directml) return fail("No executed DirectML kernels in " + file);
  return evidence;
}

Result<ProfileEvidence> check_ort_profile(const InferenceSession& session, bool directml_expected) {
  if (auto r = require_bound(); !r) return fail(r.error());
  const OrtApi& api = ort_api();
  OrtAllocator* allocator = nullptr;
  if (auto r = ort_check(api.GetAllocatorWithDefaultOptions(&allocator)); !r) return fail(r.error());
  char* name = nullptr;
  // Ends the session's profiling and returns the name of the profile file, allocated by the
  // default allocator.
  if (auto r = ort_check(api.SessionEndProfiling(session.get(), allocator, &name)); !r) return fail(r.error());
  std::string file = name ? name : "";
  // The name is freed after it is copied; the status of the free is released unchecked.
  if (name) api.ReleaseStatus(api.AllocatorFree(allocator, name));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::ostringstream text;
  // Reads the whole profile file into memory.
  text << in.rdbuf();
  if (in.bad()) return fail(std::strerror(errno));
  return read_ort_profile(file, text.str(), directml_expected);
}

// --- Tensors and runs ------------------------------------------------------------------------

OrtTimeTotals ort_time_totals() {
  // Converts the nanosecond totals to seconds: run time first, session creation second.
  return OrtTimeTotals{double(run_nanoseconds.load(std::memory_order_relaxed)) / 1e9,
                       double(session_nanoseconds.load(std::memory_order_relaxed)) / 1e9};
}

Result<NamedTensor> named_input_tensor(std::string name, std::vector<int64_t> shape, std::vector<float> data) {
  auto tensor = make_tensor(std::move(name), shape, data.data(), sizeof(float), data.size(),
                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // On failure the data is dropped with the local vector.
  if (!tensor) return tensor;
  tensor->f32 = std::move(data);  // the buffer moves with its address unchanged
  return tensor;
}

Result<NamedTensor> named_int64_input_tensor(std::string name, std::vector<int64_t> shape,
                                             std::vector<int64_t> data) {
  auto tensor = make_tensor(std::move(name), shape, data.data(), sizeof(int64_t), data.size(),
                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!tensor) return tensor;
  tensor->i64 = std::move(data);
  return tensor;
}

std::vector<float> take_back_input(NamedTensor& tensor) {
  // The value is released first so nothing refers to the buffer once it is handed back.
  tensor.value.reset();
  return std::move(tensor.f32);
}

Result<std::vector<OrtValuePtr>> run_session(const InferenceSession& session,
                                             const std::vector<NamedTensor>& inputs,
                                             const std::vector<std::string>& output_names) {
  if (auto r = require_bound(); !r) return fail(r.error());
  // The name pointers borrow from `inputs` and `output_names`, which must stay alive until Run
  // returns.
  std::vector<const char*> in_names, out_names;
  std::vector<const OrtValue*> in_values;
  for (const auto& t : inputs) {
    in_names.push_back(t.name.c_str());
    in_values.push_back(t.value.get());
  }
  for (const auto& n : output_names) out_names.push_back(n.c_str());
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  OrtStatus* status = nullptr;
  {
    CallTimer timer(run_nanoseconds);
    // Run fills `outputs` in the order of `output_names`.
    status = ort_api().Run(session.get(), nullptr, in_names.data(), in_values.data(), in_values.size(),
                           out_names.data(), out_names.size(), outputs.data());
  }
  if (auto r = ort_check(status); !r) return fail(r.error());
  std::vector<OrtValuePtr> owned;
  // Each output is owned from here and released by OrtValueDeleter.
  for (OrtValue* v : outputs) owned.emplace_back(v);
  return owned;
}

namespace {

// A tensor's shape and its values in place when its element type is `expected`.
template <class Element>
Result<TensorView<Element>> tensor_view_as(const OrtValue* value, ONNXTensorElementDataType expected,
                                           const char* type_error) {
  if (auto r = require_bound(); !r) return fail(r.error());
  const OrtApi& api = ort_api();
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto r = ort_check(api.GetTensorTypeAndShape(value, &info)); !r) return fail(r.error());
  // Releases the shape info on every return path.
  std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> guard(
      info, [](OrtTensorTypeAndShapeInfo* i) { ort_api().ReleaseTensorTypeAndShapeInfo(i); });
  ONNXTensorElementDataType type{};
  size_t rank = 0, count = 0;
  if (auto r = ort_check(api.GetTensorElementType(info, &type)); !r) return fail(r.error());
  if (type != expected) return fail(type_error);
  if (auto r = ort_check(api.GetDimensionsCount(info, &rank)); !r) return fail(r.error());
  std::vector<int64_t> shape(rank);
  if (auto r = ort_check(api.GetDimensions(info, shape.data(), rank)); !r) return fail(r.error());
  if (auto r = ort_check(api.GetTensorShapeElementCount(info, &count)); !r) return fail(r.error());
  void* data = nullptr;
  // The non-const call is needed to get the pointer, and the view only reads through it. The span
  // points into the tensor's own buffer, so it is valid only while the value lives.
  if (auto r = ort_check(api.GetTensorMutableData(const_cast<OrtValue*>(value), &data)); !r)
    return fail(r.error());
  return TensorView<Element>{std::move(shape), std::span<const Element>(static_cast<const Element*>(data), count)};
}

}  // namespace

Result<TensorView<float>> float_tensor_view(const OrtValue* value) {
  return tensor_view_as<float>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "Tensor is not FLOAT");
}

Result<TensorView<int32_t>> int32_tensor_view(const OrtValue* value) {
  return tensor_view_as<int32_t>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, "Tensor is not INT32");
}

Result<FloatTensor> read_float_tensor(const OrtValue* value) {
  auto view = float_tensor_view(value);
  if (!view) return fail(view.error());
  // Copies the viewed values so the result no longer depends on the tensor.
  return FloatTensor{std::move(view->shape), std::vector<float>(view->data.begin(), view->data.end())};
}

Result<Int32Tensor> read_int32_tensor(const OrtValue* value) {
  auto view = int32_tensor_view(value);
  if (!view) return fail(view.error());
  return Int32Tensor{std::move(view->shape), std::vector<int32_t>(view->data.begin(), view->data.end())};
}

Result<std::vector<std::string>> session_output_names(const InferenceSession& session) {
  if (auto r = require_bound(); !r) return fail(r.error());
  const OrtApi& api = ort_api();
  OrtAllocator* allocator = nullptr;
  if (auto r = ort_check(api.GetAllocatorWithDefaultOptions(&allocator)); !r) return fail(r.error());
  size_t count = 0;
  if (auto r = ort_check(api.SessionGetOutputCount(session.get(), &count)); !r) return fail(r.error());
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto r = ort_check(api.SessionGetOutputName(session.get(), i, allocator, &name)); !r) return fail(r.error());
    // Each name is copied into a string and then freed with the same allocator; a failing free
    // stops the listing with its error.
    names.emplace_back(name);
    if (auto r = ort_check(api.AllocatorFree(allocator, name)); !r) return fail(r.error());
  }
  return names;
}

}  // namespace tamberlin
