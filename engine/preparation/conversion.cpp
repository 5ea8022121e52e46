/*
 * Ties model preparation to the catalogue. Fixed tables per model kind name the source graphs, the
 * prepared files they become and their flags. A run verifies every download, prepares the steps in
 * order, verifies the prepared files listed by the pipeline descriptor, and then checks for
 * cancellation once more. The catalogue overload builds that job, together with a verifier that it
 * releases whatever the outcome.
 */
#include "engine/preparation/conversion.h"

#include "engine/catalogue/asset.h"

namespace tamberlin {
namespace {

// Steps run in array order, so a failure in the first step leaves the second target unprepared.
constexpr PreparationStep kSmallMusicSteps[] = {
    {"source-dit.onnx", "dit.onnx",
     {.convert_fp16 = true, .rewrite_decoder_noise = false, .write_external_data = true, .externalize_all = true}},
    {"source-decoder.onnx", "decoder.onnx",
     {.convert_fp16 = false, .rewrite_decoder_noise = true, .write_external_data = false, .externalize_all = false}},
};

// The medium kind prepares only its decoder.
constexpr PreparationStep kMediumSteps[] = {
    {"source-decoder.onnx", "decoder.onnx",
     {.convert_fp16 = true, .rewrite_decoder_noise = false, .write_external_data = true, .externalize_all = false}},
};

// Paths are taken relative to the stage folder, and the first file that fails verification ends
// the loop with its error.
Result<void> verify_all(const std::filesystem::path& stage, const std::vector<PinnedFile>& files,
                        const VerifyPinnedFile& verify, const CancelFlag& cancel) {
  for (const PinnedFile& file : files) {
    if (auto ok = verify(stage / file.path, file, cancel); !ok) return ok;
  }
  return {};
}

}  // namespace

std::span<const PreparationStep> model_preparation_steps(std::string_view model_kind) {
  if (model_kind == "small-music") return kSmallMusicSteps;
  if (model_kind == "medium") return kMediumSteps;
  // Any other name, including an empty one, gives no steps, so a run only verifies its files.
  return {};
}

Result<void> prepare_source_models(const std::filesystem::path& stage, std::span<const PreparationStep> steps,
                                   const CancelFlag& cancel) {
  for (const PreparationStep& step : steps) {
    if (auto ok = prepare_onnx_file(stage / step.source, stage / step.target, step.flags, cancel); !ok) return ok;
  }
  return {};
}

Result<void> run_model_preparation(const std::filesystem::path& stage, const ModelPreparationJob& job,
                                   const VerifyPinnedFile& verify, const CancelFlag& cancel) {
  if (auto ok = verify_all(stage, job.downloads, verify, cancel); !ok) return ok;
  if (auto ok = prepare_source_models(stage, job.steps, cancel); !ok) return ok;
  // The prepared file list is requested only after every step has succeeded.
  auto installed = job.installed_files();
  if (!installed) return fail(std::move(installed.error()));
  if (auto ok = verify_all(stage, *installed, verify, cancel); !ok) return ok;
  return check_preparation_cancelled(cancel);
}

Result<void> run_model_preparation(const Catalogue& catalogue, const std::filesystem::path& stage, ModelKind kind,
                                   const CancelFlag& cancel) {
  auto pins = [](const std::vector<PackFile>& files) {
    std::vector<PinnedFile> out;
    for (const PackFile& f : files) out.push_back(PinnedFile{f.path, f.bytes, f.sha256});
    return out;
  };
  ModelPreparationJob job;
  job.downloads = pins(model_download_list(catalogue, kind).files);
  job.steps = model_preparation_steps(model_kind_name(kind));
  // Captures catalogue and kind by reference; this holds because the job is used only within this
  // call.
  job.installed_files = [&]() -> Result<std::vector<PinnedFile>> {
    auto files = pipeline_installed_files(catalogue, kind);
    if (!files) return fail(std::move(files.error()));
    return pins(*files);
  };
  AssetVerifier verifier = new_asset_verifier();
  VerifyPinnedFile verify = [&](const std::filesystem::path& path, const PinnedFile& pin, const CancelFlag& flag) {
    return verify_asset(verifier, path, pin.bytes, pin.sha256, flag);
  };
  Result<void> outcome = run_model_preparation(stage, job, verify, cancel);
  // The outcome is kept so that the verifier's held files are released on both the success path
  // and the failure path.
  release_verified_assets(verifier);
  return outcome;
}

}  // namespace tamberlin
