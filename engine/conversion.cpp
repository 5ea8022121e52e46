/*
 * Turns downloaded source ONNX models into the files a model kind installs, inside one staging
 * folder. A job first has every pinned download checked by the caller's verifier. Then each
 * preparation step rewrites a source file into its target with that step's flags. Then every
 * installed file is checked, and a last cancellation check ends the run. Every stage stops at its
 * first failure and returns it. The steps come from fixed per-kind tables.
 */
#include "engine/conversion.h"

namespace tamberlin {
namespace {

// Two steps for small-music: the DiT is converted to FP16 with all of its data written externally,
// and the decoder has its noise rewritten and keeps its data inline.
constexpr PreparationStep kSmallMusicSteps[] = {
    {"source-dit.onnx", "dit.onnx",
     {.convert_fp16 = true, .rewrite_decoder_noise = false, .write_external_data = true, .externalize_all = true}},
    {"source-decoder.onnx", "decoder.onnx",
     {.convert_fp16 = false, .rewrite_decoder_noise = true, .write_external_data = false, .externalize_all = false}},
};

// Medium has one step: the decoder is converted to FP16 with external data, but not with
// everything externalised.
constexpr PreparationStep kMediumSteps[] = {
    {"source-decoder.onnx", "decoder.onnx",
     {.convert_fp16 = true, .rewrite_decoder_noise = false, .write_external_data = true, .externalize_all = false}},
};

// Checks each file at its path under the stage, in list order; the verifier gets the cancel flag,
// so cancellation surfaces as that file's failure.
Result<void> verify_all(const std::filesystem::path& stage, const std::vector<PinnedFile>& files,
                        const VerifyPinnedFile& verify, const CancelFlag& cancel) {
  for (const PinnedFile& file : files) {
    if (auto ok = verify(stage / file.path, file, cancel); !ok) return ok;
  }
  return {};
}

}  // namespace

// An unknown kind gets an empty span, so prepare_source_models does nothing for it and the run
// only verifies files.
std::span<const PreparationStep> model_preparation_steps(std::string_view model_kind) {
  if (model_kind == "small-music") return kSmallMusicSteps;
  if (model_kind == "medium") return kMediumSteps;
  return {};
}

Result<void> prepare_source_models(const std::filesystem::path& stage, std::span<const PreparationStep> steps,
                                   const CancelFlag& cancel) {
  for (const PreparationStep& step : steps) {
    if (auto ok = prepare_onnx_file(stage / step.source, stage / step.target, step.flags, cancel); !ok) return ok;
  }
  return {};
}

// The order matters: sources are verified before they are rewritten, and the installed list is
// checked only after every step has produced its target.
Result<void> run_model_preparation(const std::filesystem::path& stage, const ModelPreparationJob& job,
                                   const VerifyPinnedFile& verify, const CancelFlag& cancel) {
  if (auto ok = verify_all(stage, job.downloads, verify, cancel); !ok) return ok;
  if (auto ok = prepare_source_models(stage, job.steps, cancel); !ok) return ok;
  auto installed = job.installed_files();
  if (!installed) return fail(std::move(installed.error()));
  if (auto ok = verify_all(stage, *installed, verify, cancel); !ok) return ok;
  return check_preparation_cancelled(cancel);
}

}  // namespace tamberlin
