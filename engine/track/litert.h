// MusicCoCa embeddings through LiteRT: the LiteRT library of the installed MusicCoCa pack is
// loaded at run time and bound by name, one CPU environment compiles the audio preprocessor
// and the music encoder, and each 10-second mono 16 kHz window becomes a 768-value embedding.
// Everything here belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/dynamic_library.h"
#include "platform/litert/litert_c_api.h"

namespace tamberlin {

// The pack lists the library as "libLiteRt.dll"; on this platform it is this file.
inline constexpr std::string_view kLiteRtLibraryFile = "libLiteRt.so";
inline constexpr std::string_view kMusicCoCaPreprocessorFile = "audio_preprocessor.tflite";
inline constexpr std::string_view kMusicCoCaEncoderFile = "music_encoder.tflite";
inline constexpr uint64_t kMusicCoCaWindowSamples = 160000;
inline constexpr uint64_t kMusicCoCaEmbeddingValues = 768;
// The most values one input or output tensor may hold (64 MiB of F32).
inline constexpr uint64_t kLiteRtMaxTensorElements = 16777216;

// The loaded library with its 19 functions besides LiteRtCreateEnvironment, in binding order,
// and the one CPU environment. Shared by everything made from it; when the last holder lets
// go, the environment is destroyed and then the library unloaded.
struct LiteRtApi {
  decltype(&::LiteRtDestroyEnvironment) destroy_environment = nullptr;
  decltype(&::LiteRtCreateModelFromBuffer) create_model_from_buffer = nullptr;
  decltype(&::LiteRtDestroyModel) destroy_model = nullptr;
  decltype(&::LiteRtGetModelSignature) get_model_signature = nullptr;
  decltype(&::LiteRtGetSignatureInputTensorByIndex) get_signature_input_tensor_by_index = nullptr;
  decltype(&::LiteRtGetSignatureOutputTensorByIndex) get_signature_output_tensor_by_index = nullptr;
  decltype(&::LiteRtGetRankedTensorType) get_ranked_tensor_type = nullptr;
  decltype(&::LiteRtCreateOptions) create_options = nullptr;
  decltype(&::LiteRtDestroyOptions) destroy_options = nullptr;
  decltype(&::LiteRtSetOptionsHardwareAccelerators) set_options_hardware_accelerators = nullptr;
  decltype(&::LiteRtCreateCompiledModel) create_compiled_model = nullptr;
  decltype(&::LiteRtDestroyCompiledModel) destroy_compiled_model = nullptr;
  decltype(&::LiteRtGetCompiledModelInputBufferRequirements) get_compiled_model_input_buffer_requirements = nullptr;
  decltype(&::LiteRtGetCompiledModelOutputBufferRequirements) get_compiled_model_output_buffer_requirements = nullptr;
  decltype(&::LiteRtCreateManagedTensorBufferFromRequirements) create_managed_tensor_buffer_from_requirements = nullptr;
  decltype(&::LiteRtDestroyTensorBuffer) destroy_tensor_buffer = nullptr;
  decltype(&::LiteRtLockTensorBuffer) lock_tensor_buffer = nullptr;
  decltype(&::LiteRtUnlockTensorBuffer) unlock_tensor_buffer = nullptr;
  decltype(&::LiteRtRunCompiledModel) run_compiled_model = nullptr;
  DynamicLibrary library;
  LiteRtEnvironment environment = nullptr;

  LiteRtApi() = default;
  LiteRtApi(const LiteRtApi&) = delete;
  LiteRtApi& operator=(const LiteRtApi&) = delete;
  ~LiteRtApi();
};
using LiteRtApiRef = std::shared_ptr<LiteRtApi>;

// One LiteRT tensor buffer and a reference to its api; dropping it destroys the buffer.
class LiteRtHandle {
 public:
  LiteRtHandle(LiteRtApiRef api, LiteRtTensorBuffer buffer) : api_(std::move(api)), buffer_(buffer) {}
  LiteRtHandle(LiteRtHandle&& other) noexcept
      : api_(std::move(other.api_)), buffer_(std::exchange(other.buffer_, nullptr)) {}
  LiteRtHandle& operator=(LiteRtHandle&& other) noexcept;
  LiteRtHandle(const LiteRtHandle&) = delete;
  LiteRtHandle& operator=(const LiteRtHandle&) = delete;
  ~LiteRtHandle();

  LiteRtTensorBuffer get() const { return buffer_; }

 private:
  LiteRtApiRef api_;
  LiteRtTensorBuffer buffer_ = nullptr;
};

// One compiled CPU model with the buffers of input 0 and output 0 of its default signature.
// The LiteRT model reads `model_bytes`, which live as long as it does.
struct LiteRtModel {
  std::vector<uint8_t> model_bytes;
  LiteRtApiRef api;
  ::LiteRtModel model = nullptr;
  LiteRtCompiledModel compiled_model = nullptr;
  std::optional<LiteRtHandle> input_buffer;
  uint64_t input_element_count = 0;
  std::optional<LiteRtHandle> output_buffer;
  uint64_t output_element_count = 0;

  LiteRtModel() = default;
  LiteRtModel(LiteRtModel&& other) noexcept;
  LiteRtModel& operator=(LiteRtModel&& other) noexcept;
  LiteRtModel(const LiteRtModel&) = delete;
  LiteRtModel& operator=(const LiteRtModel&) = delete;
  ~LiteRtModel();
};

// Destroys the input buffer, the output buffer, the compiled model and the model, in this
// order, then lets go of the api and frees the bytes. Releasing twice does nothing more.
void release_litert_model(LiteRtModel& model);

// The preprocessor (160000 samples to features) and the encoder (features to 768 values),
// sharing one api. Dropping it releases the preprocessor first, then the encoder.
struct MusicCoCaModel {
  LiteRtModel preprocessor;
  LiteRtModel encoder;

  MusicCoCaModel(LiteRtModel preprocessor_model, LiteRtModel encoder_model)
      : preprocessor(std::move(preprocessor_model)), encoder(std::move(encoder_model)) {}
  MusicCoCaModel(MusicCoCaModel&&) noexcept = default;
  MusicCoCaModel& operator=(MusicCoCaModel&&) = delete;
  ~MusicCoCaModel();
};

struct MusicCoCaOutputs {
  std::vector<float> features;
  std::vector<float> embedding;
};

enum class LiteRtTensorSide { Input, Output };

// Loads the library at `library_path`, binds its 20 functions and creates the CPU
// environment. Fails with the loader's error, "LiteRT create CPU environment failed (status
// {n})" or "LiteRT returned a null environment"; the library is unloaded on failure.
Result<LiteRtApiRef> load_litert_library(const std::filesystem::path& library_path);

// The three files a MusicCoCa model is loaded from.
struct MusicCoCaFiles {
  std::filesystem::path library;
  std::filesystem::path preprocessor;
  std::filesystem::path encoder;
};
// The files as they stand in a pack folder.
MusicCoCaFiles musiccoca_files(const std::filesystem::path& pack_folder);

// The library of the pack folder, then its preprocessor and encoder, checked against the
// MusicCoCa tensor contract.
Result<MusicCoCaModel> load_musiccoca(const std::filesystem::path& pack_folder);
// The same from files named one by one (for example through the descriptors that hold the
// verified files open).
Result<MusicCoCaModel> load_musiccoca(const MusicCoCaFiles& files);

// Reads a .tflite file, compiles it for the CPU and makes the buffers of its default
// signature's input 0 and output 0.
Result<LiteRtModel> load_litert_cpu_model(const LiteRtApiRef& api, const std::filesystem::path& path);

// The buffer of tensor 0 of the signature's inputs or outputs, with its element count.
Result<std::pair<LiteRtHandle, uint64_t>> create_litert_tensor_buffer(const LiteRtApiRef& api,
                                                                      LiteRtCompiledModel compiled_model,
                                                                      LiteRtSignature signature,
                                                                      LiteRtTensorSide side);

// One run: exactly the input element count of finite values in, the finite output values out.
// A failed run leaves the model usable.
Result<std::vector<float>> run_litert_model(LiteRtModel& model, std::span<const float> values);

// The embedding of one window of 160000 samples; the features are dropped.
Result<std::vector<float>> musiccoca_embedding(MusicCoCaModel& model, std::span<const float> window);
Result<MusicCoCaOutputs> musiccoca_features_and_embedding(MusicCoCaModel& model, std::span<const float> window);

}  // namespace tamberlin
