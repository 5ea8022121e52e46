// engine/preparation: model preparation. A streaming ONNX protobuf scanner and writer that
// turns the published FP16 graphs into the FP32 graphs with external data the engine runs.
//
// Model preparation of a music model kind: checks the downloaded files of a stage folder,
// rewrites its FP16 source graphs into the prepared model files beside them, and checks
// every prepared file against its pinned size and SHA-256 digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model_kind.h"
#include "engine/catalogue/model.h"
#include "engine/preparation/streaming_conversion.h"

namespace tamberlin {

// One file pinned by size and SHA-256 (64 lowercase hexadecimal characters), by its path
// relative to the stage folder.
struct PinnedFile {
  std::string path;
  uint64_t bytes = 0;
  std::string sha256;
};

// One prepared model file: its source and target names in the stage folder and the flags.
struct PreparationStep {
  std::string_view source;
  std::string_view target;
  PreparationFlags flags;
};

// The preparation steps of a model kind ("small-music" or "medium") in the order they run;
// empty for any other name.
std::span<const PreparationStep> model_preparation_steps(std::string_view model_kind);

// Checks one file against its pin; the verifier behind it keeps verified files open and
// unchanged until the run ends.
using VerifyPinnedFile =
    std::function<Result<void>(const std::filesystem::path& path, const PinnedFile& pin, const CancelFlag& cancel)>;

// What one preparation run checks and does: the download list, the steps, and the prepared
// files of the kind's pipeline descriptor (asked for only after the preparation).
struct ModelPreparationJob {
  std::vector<PinnedFile> downloads;
  std::span<const PreparationStep> steps;
  std::function<Result<std::vector<PinnedFile>>()> installed_files;
};

// Runs the steps in order; the first failure ends the run, so later files stay unprepared.
Result<void> prepare_source_models(const std::filesystem::path& stage, std::span<const PreparationStep> steps,
                                   const CancelFlag& cancel);

// Verifies the downloads, prepares, verifies the prepared files, then checks the flag once more.
Result<void> run_model_preparation(const std::filesystem::path& stage, const ModelPreparationJob& job,
                                   const VerifyPinnedFile& verify, const CancelFlag& cancel);

// The "prepare_model" work for one model kind: the job built from the catalogue's download
// list and pipeline descriptor, checked with a verifier of its own whose held files are all
// closed again before it returns.
Result<void> run_model_preparation(const Catalogue& catalogue, const std::filesystem::path& stage, ModelKind kind,
                                   const CancelFlag& cancel);

}  // namespace tamberlin
