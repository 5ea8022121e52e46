#include "engine/controls/decode_proof.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/catalogue/asset.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/inference/runtime.h"
#include "engine/render/math.h"
#include "engine/render/tensor_file.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// The library to load: the held descriptor of the verified runtime file when there is
// one, so the bytes that were checked are the bytes that are loaded; else the bundle path.
std::string runtime_library_path(const Catalogue& catalogue, const fs::path& bundle, const AssetVerifier& verifier) {
  std::optional<PlatformFile> file = platform_file(catalogue, "runtime/onnxruntime.dll", 0, "");
  const fs::path listed = bundle / (file ? file->path : std::string(kOrtLibraryFile));
  if (auto held = verifier.held_file_path(listed)) return held->string();
  return listed.string();
}

std::string pcm_bytes(const std::vector<int32_t>& values) {
  std::string out(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t u = static_cast<uint32_t>(values[i]);
    for (size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((u >> (8 * b)) & 0xFFu);
  }
  return out;
}

}  // namespace

Result<void> run_decode_proof(const Catalogue& catalogue, const Args& args) {
  // 1. Bundle, models folder and length, checked before any file is read.
  auto bundle = argument(args, 2, "bundle");
  if (!bundle) return fail(bundle.error());
  auto models = argument(args, 3, "models");
  if (!models) return fail(models.error());
  auto length_text = argument(args, 4, "length");
  if (!length_text) return fail(length_text.error());
  auto length = parse_proof_length(*length_text);
  if (!length) return fail(length.error());
  if (*length < kProofMinLength || *length > kProofMaxLength) return fail("Proof length must be 2..64");
  const int64_t frames = static_cast<int64_t>(*length);

  // 2. Every file of the medium descriptor. The verified files stay held until the
  //    session is built, so nothing can be swapped in between the check and the load.
  AssetVerifier verifier = new_asset_verifier();
  if (auto verified = verify_bundle_manifest(catalogue, *bundle, *models, ModelKind::Medium, verifier); !verified)
    return fail(verified.error());

  // 3. ONNX Runtime and the process environment.
  if (auto bound = bind_onnx_runtime(runtime_library_path(catalogue, *bundle, verifier)); !bound)
    return fail(bound.error());
  OrtEnvironmentSettings environment;
  environment.name = kDecoderProofEnvironment;
  commit_ort_environment(std::move(environment));

  // 4. The decoder session on the CPU with "L" fixed to the length.
  const fs::path models_dir(*models);
  auto session = build_ort_session((models_dir / "decoder.onnx").string(), std::nullopt, frames,
                                   (models_dir / kDecoderProofProfile).string(), false);
  if (!session) return fail(session.error());
  if (auto same = confirm_held_model(verifier, models_dir / "decoder.onnx"); !same) return fail(same.error());
  release_verified_assets(verifier);

  // 5. The latent, channel-major [1, 256, L].
  auto latent_path = argument(args, 5, "latent");
  if (!latent_path) return fail(latent_path.error());
  auto latent = read_f32_tensor_file(*latent_path, kLatentChannels * *length);
  if (!latent) return fail(latent.error());

  // 6. One run with the single input "latent".
  auto input = named_input_tensor("latent", {1, static_cast<int64_t>(kLatentChannels), frames}, std::move(*latent));
  if (!input) return fail(input.error());
  auto names = session_output_names(*session);
  if (!names) return fail(names.error());
  if (names->empty()) return fail("Decoder has no output");
  std::vector<NamedTensor> inputs;
  inputs.push_back(std::move(*input));
  auto outputs = run_session(*session, inputs, {names->front()});
  if (!outputs) return fail(outputs.error());

  // 7. The first output as signed 32-bit integers.
  auto pcm = read_int32_tensor(outputs->front().get());
  if (!pcm) return fail(pcm.error());

  // 8. The raw little-endian values, in the tensor's element order.
  auto output = argument(args, 6, "output");
  if (!output) return fail(output.error());
  const std::string bytes = pcm_bytes(pcm->data);
  return platform::write_file_replacing(
      *output, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tamberlin
