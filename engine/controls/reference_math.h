// engine/controls: the verification modes. Each runs recorded inputs or one stage in isolation
// through the engine's own code and writes raw tensors and receipts for comparison.
//
// The reference math document of "--export-math": the engine's prompt tokens, sampler
// schedules, decoder window plans, seeded normals and a synthetic eight-step sampler run,
// evaluated on built-in inputs so that another implementation can be checked value by value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/error.h"
#include "core/json/json.h"
#include "engine/catalogue/model.h"
#include "engine/render/math.h"

namespace tamberlin {

// The five built-in prompts, in document order.
std::vector<std::string> reference_prompts();
// The latent lengths of the window cases and the seeds of the normal rows.
inline constexpr uint64_t kReferenceLengths[] = {32, 64, 65, 216, 646, 1292};
inline constexpr uint64_t kReferenceSeeds[] = {0, 1, 41001, 18446744073709551613ull};
// The sampler run: 32 latent values, initial noise and step noise seeds.
inline constexpr uint64_t kReferenceSamplerValues = 32;
inline constexpr uint64_t kReferenceInitialSeed = 41001;
inline constexpr uint64_t kReferenceStepSeed = 41002;

// One {"prompt", "ids", "mask"} object per prompt, tokenized with
// <bundle>/models/tokenizer.json; the first tokenizer error ends it.
Result<json::Value> export_prompt_set(std::span<const std::string> prompts, const std::filesystem::path& bundle_dir);

// One {"length", "schedule", "windows"} object per latent length.
json::Value export_math_schedules(std::span<const uint64_t> lengths);

// One {"seed", "normals"} object per seed: the first 32 normals of a fresh generator.
json::Value export_math_seed_normals(std::span<const uint64_t> seeds);

// The synthetic model output of sampler step `step` (0..8): t[step] × 0.125 + x[i] × 0.25
// in single precision. A step above 8 fails with "Sampler step must be 0..8".
Result<std::vector<float>> export_math_rows(std::span<const float> x, const Schedule& t, size_t step);

// The whole document: "tokens", "cases", "rng", "sampler", in this order.
Result<json::Value> reference_math_document(const std::filesystem::path& bundle_dir);

// Builds the document and writes it as pretty JSON (no final line feed) to `output`,
// through a staging file, so a failed run leaves `output` as it was.
Result<void> write_reference_math(const std::filesystem::path& bundle_dir, const std::filesystem::path& output);

// The mode "--export-math": bundle folder and output file by position.
Result<void> run_export_math(const Catalogue& catalogue, const Args& args);

}  // namespace tamberlin
