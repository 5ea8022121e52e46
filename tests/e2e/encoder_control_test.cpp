// "--encoder-control" end to end with the stand-in guide encoder of the fixture script, whose
// output numpy computes exactly: the output bytes, the receipt and its digests, the printed
// line, and the refusals (pins, input, existing outputs, output shape and values), none of which
// leaves an output behind; a receipt that cannot be written leaves the output it followed.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/e2e/control_run.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/control_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Each test runs the fixture's encoder.onnx on its input.f32 and writes into its own out folder,
// which starts empty.
class EncoderControl : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture = make_controls_fixture(test_temp_dir("controls"), true);
    encoder = control_fixture("encoder/encoder.onnx");
    input = control_fixture("encoder/input.f32");
    out = test_temp_dir("out");
  }
  void TearDown() override { remove_test_temp_dir_if_passed(); }
  // with swaps in a fixture whose catalogue pins another graph; nullptr keeps the test's own
  // fixture.
  ProcessResult run(const fs::path& model, const fs::path& in, const fs::path& output, const fs::path& receipt,
                    const ControlsFixture* with = nullptr) const {
    return run_control(with ? *with : fixture, "--encoder-control",
                       {model.string(), in.string(), output.string(), receipt.string()});
  }
  ControlsFixture fixture;
  fs::path encoder, input, out;
};

TEST_F(EncoderControl, WritesTheGraphOutputAndAReceiptOfItsDigests) {
  // The model may have any name.
  const fs::path model = out / "guide-encoder.bin";
  // The copy has another name and suffix but the same bytes, so the pin check is passed by
  // content, not by file name.
  fs::copy_file(encoder, model);
  let_file_times_settle();
  ProcessResult r = run(model, input, out / "latents.f32", out / "receipt.json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"guide-encoder.bin", "latents.f32", "receipt.json"}));
  // 4096 bytes is F32[1,256,4]: 1024 values × 4 bytes.
  EXPECT_EQ(fs::file_size(out / "latents.f32"), 4096u);
  EXPECT_EQ(read_file_bytes(out / "latents.f32"), read_file_bytes(control_fixture("encoder/output.f32")));

  const std::string text = read_file_bytes(out / "receipt.json");
  auto receipt = json::parse(text);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(text, json::to_pretty(*receipt));
  std::vector<std::string> keys;
  for (const auto& m : receipt->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "qualified", "provider", "model", "source_sha256",
                                            "input_sha256", "output_sha256", "input_shape", "output_shape", "dtype",
                                            "comparison_point", "wall_seconds"}));
  // wall_seconds differs from run to run, so it is bounded between 0 and 60 s and then zeroed so
  // the rest can be compared as one exact string.
  Value fixed = *receipt;
  const double wall = std::stod(receipt->find("wall_seconds")->text());
  EXPECT_GT(wall, 0.0);
  EXPECT_LT(wall, 60.0);
  fixed.set("wall_seconds", Value::number_text("0"));
  EXPECT_EQ(json::to_compact(fixed),
            "{\"schema\":\"tamberlin.encoder-control/1\",\"qualified\":false,\"provider\":\"CPUExecutionProvider\","
            "\"model\":\"small-music\",\"source_sha256\":\"" +
                sha256_of_file(encoder) + "\",\"input_sha256\":\"" + sha256_of_file(input) +
                "\",\"output_sha256\":\"" + sha256_of_file(out / "latents.f32") +
                "\",\"input_shape\":[1,2,16384],\"output_shape\":[1,256,4],\"dtype\":\"F32 little-endian "
                "channel-major\",\"comparison_point\":\"final encoder graph output; before F16 guide storage; no "
                "extra normalization\",\"wall_seconds\":0}");
  // Standard output is the compact receipt on a single line, with its real wall_seconds.
  EXPECT_EQ(r.out, json::to_compact(*receipt) + "\n");
}

// A fixture whose pinned encoder is another graph of the fixture script.
ControlsFixture pinning(const ControlsFixture& base, const std::string& name, const fs::path& folder) {
  // Copies the base, replaces the small-music encoder pin with the named graph's bytes, and writes
  // a new catalogue file whose environment entry goes with the copy. base itself is unchanged.
  ControlsFixture f = base;
  f.catalogue.tool_files[size_t(AudioToolKind::EncoderSmallMusic)] =
      std::vector<PackFile>{pin_of("encoder.onnx", read_file_bytes(control_fixture("encoder/" + name)))};
  f.catalogue_env = write_catalogue_file(f.catalogue, folder / (name + ".catalogue.json"));
  return f;
}

TEST_F(EncoderControl, RefusalsWriteNothing) {
  const fs::path scratch = test_temp_dir("scratch");
  std::vector<float> values = read_f32(input);
  std::vector<float> with_infinity = values;
  // Index 20000 lies within the 32768 values of F32[1,2,16384].
  with_infinity[20000] = std::numeric_limits<float>::infinity();
  write_f32(scratch / "infinity.f32", with_infinity);
  const std::string bytes = read_file_bytes(input);
  // 131071 bytes is one byte short of 1 × 2 × 16384 × 4 = 131072; long.f32 is four bytes over.
  write_file_bytes(scratch / "short.f32", bytes.substr(0, 131071));
  write_file_bytes(scratch / "long.f32", bytes + "1234");
  std::string model = read_file_bytes(encoder);
  // Flipping one bit in the middle keeps the file size, so this case gets past the size check and
  // fails on the SHA-256 digest.
  model[model.size() / 2] ^= 0x01;
  write_file_bytes(scratch / "changed.onnx", model);
  // Files already at an output or receipt path must cause a refusal and be left as they are.
  write_file_bytes(out / "taken.f32", "an earlier output");
  write_file_bytes(out / "taken.json", "an earlier receipt");
  // wide and nan pin those graphs themselves, so they pass the asset checks and fail only on the
  // shape or values of their output.
  const ControlsFixture wide = pinning(fixture, "encoder-wide.onnx", scratch);
  const ControlsFixture nan = pinning(fixture, "encoder-nan.onnx", scratch);
  let_file_times_settle();

  // err is matched as a prefix, since the asset mismatch messages go on with further detail.
  struct Case {
    std::string name;
    fs::path model, in, output, receipt;
    const ControlsFixture* with;
    std::string err;
  } cases[] = {
      {"other encoder", control_fixture("encoder/encoder-wide.onnx"), input, out / "a.f32", out / "a.json", nullptr,
       "Asset size mismatch: "},
      {"changed byte", scratch / "changed.onnx", input, out / "j.f32", out / "j.json", nullptr,
       "Asset SHA-256 mismatch: "},
      {"missing input", encoder, scratch / "none.f32", out / "b.f32", out / "b.json", nullptr,
       "No such file or directory (os error 2)"},
      {"short input", encoder, scratch / "short.f32", out / "c.f32", out / "c.json", nullptr,
       "Control input must be F32[1,2,16384]"},
      {"long input", encoder, scratch / "long.f32", out / "d.f32", out / "d.json", nullptr,
       "Control input must be F32[1,2,16384]"},
      {"infinite input", encoder, scratch / "infinity.f32", out / "e.f32", out / "e.json", nullptr,
       "Nonfinite control input"},
      {"existing output", encoder, input, out / "taken.f32", out / "f.json", nullptr, "Control output already exists"},
      {"existing receipt", encoder, input, out / "g.f32", out / "taken.json", nullptr,
       "Control output already exists"},
      {"five latents", control_fixture("encoder/encoder-wide.onnx"), input, out / "h.f32", out / "h.json", &wide,
       "Control output must be finite F32[1,256,4]"},
      {"NaN output", control_fixture("encoder/encoder-nan.onnx"), input, out / "i.f32", out / "i.json", &nan,
       "Control output must be finite F32[1,256,4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.model, c.in, c.output, c.receipt, c.with);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No case left an output or receipt behind, not even the two whose graph had already run, and
  // the earlier files are untouched.
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"taken.f32", "taken.json"}));
  EXPECT_EQ(read_file_bytes(out / "taken.f32"), "an earlier output");
}

TEST_F(EncoderControl, AReceiptThatCannotBeWrittenLeavesTheOutput) {
  // The receipt's parent folder does not exist, so only writing the receipt fails, after
  // latents.f32 has been written.
  const fs::path receipt = out / "missing" / "receipt.json";
  ProcessResult r = run(encoder, input, out / "latents.f32", receipt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(folder_names(out), std::vector<std::string>{"latents.f32"});
  EXPECT_EQ(read_file_bytes(out / "latents.f32"), read_file_bytes(control_fixture("encoder/output.f32")));
  // Run again to the same paths: the output is there, so nothing runs or changes.
  fs::create_directories(receipt.parent_path());
  // The receipt folder now exists, but the output from the first run is refused first, so the
  // receipt folder stays empty and latents.f32 keeps its bytes.
  r = run(encoder, input, out / "latents.f32", receipt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Control output already exists\n");
  EXPECT_EQ(folder_names(receipt.parent_path()), std::vector<std::string>{});
  EXPECT_EQ(read_file_bytes(out / "latents.f32"), read_file_bytes(control_fixture("encoder/output.f32")));
}

}  // namespace
}  // namespace tamberlin::testing
