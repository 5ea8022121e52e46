/*
 * Runs model preparation end to end on small models that a Python fixture script generates into a
 * staging folder. Downloads are checked first, then the source models are prepared, and finally
 * the installed files are checked. The verifier records each file name and compares sizes, so the
 * test can assert the order of the checks. A download that fails its size check and a truncated
 * source DiT then show what each failure leaves behind. model_preparation_steps returns no steps
 * for "large" and one step for "medium".
 */
#include "engine/preparation/conversion.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

TEST(ModelPreparation, RunsVerifyPrepareVerifyInOrder) {
  const fs::path stage = tamberlin::testing::test_temp_dir("stage");
  const std::string command = std::string("/usr/bin/python3 ") + TAMBERLIN_SOURCE_DIR +
                              "/tests/fixtures/make_prep_models.py " + stage.string();
  // The fixture script must exit with 0 before any model file can be used.
  ASSERT_EQ(std::system(command.c_str()), 0);

  // The verifier stands in for the asset verifier: it records the calls and checks sizes.
  std::vector<std::string> calls;
  const VerifyPinnedFile verify = [&](const fs::path& path, const PinnedFile& pin, const CancelFlag& cancel) -> Result<void> {
    // Cancellation is checked before the name is recorded, so a cancelled call leaves calls
    // unchanged.
    if (auto ok = check_preparation_cancelled(cancel); !ok) return ok;
    calls.push_back(path.filename().string());
    std::error_code error;
    // With the error_code overload a missing file reports size (uintmax_t)-1, which fails the
    // comparison.
    if (fs::file_size(path, error) != pin.bytes) return fail("Asset size mismatch: " + pin.path);
    return {};
  };
  const auto size_of = [&](const char* name) { return PinnedFile{name, fs::file_size(stage / name), ""}; };
  ModelPreparationJob job{.downloads = {size_of("source-dit.onnx"), size_of("source-decoder.onnx")},
                          .steps = model_preparation_steps("small-music"),
                          .installed_files = [&]() -> Result<std::vector<PinnedFile>> {
                            return std::vector<PinnedFile>{size_of("dit.onnx"), size_of("dit.onnx.data"),
                                                           size_of("decoder.onnx")};
                          }};
  ASSERT_TRUE(run_model_preparation(stage, job, verify, CancelFlag()));
  EXPECT_EQ(calls, (std::vector<std::string>{"source-dit.onnx", "source-decoder.onnx", "dit.onnx", "dit.onnx.data",
                                             "decoder.onnx"}));

  // A download that fails its check stops the run before any staging file exists.
  fs::remove(stage / "dit.onnx");
  // One byte more than the file on disk makes the first download fail its check.
  job.downloads[0].bytes += 1;
  EXPECT_EQ(run_model_preparation(stage, job, verify, CancelFlag()).error().to_string(),
            "Asset size mismatch: source-dit.onnx");
  EXPECT_FALSE(fs::exists(stage / "dit.onnx.preparing"));
  EXPECT_FALSE(fs::exists(stage / "dit.onnx"));

  // A DiT that cannot be prepared leaves the decoder unprepared.
  job.downloads[0].bytes -= 1;
  fs::remove(stage / "decoder.onnx");
  // Removing the last byte cuts the final protobuf field of the source DiT short.
  fs::resize_file(stage / "source-dit.onnx", fs::file_size(stage / "source-dit.onnx") - 1);
  EXPECT_EQ(prepare_source_models(stage, model_preparation_steps("small-music"), CancelFlag()).error().to_string(),
            "Truncated protobuf field");
  // The DiT fails first, so the decoder, removed above, is never written again.
  EXPECT_FALSE(fs::exists(stage / "decoder.onnx"));
  EXPECT_TRUE(model_preparation_steps("large").empty());
  EXPECT_EQ(model_preparation_steps("medium").size(), 1u);
}

}  // namespace
}  // namespace tamberlin
