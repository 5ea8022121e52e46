// "--export-math" and "--decode-proof" run as real processes. The proof runs through the
// test-only engine build with a catalogue whose medium descriptor pins a tiny decoder of
// our own (tests/fixtures/make_decode_proof_decoder.py) and the real Linux ONNX Runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/catalogue/digest.h"
#include "engine/catalogue/model.h"
#include "engine/render/tensor_file.h"
#include "tests/e2e/process.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/ort_test_bundle.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;

// Runs the engine's "--export-math" and "--decode-proof" modes as child processes and checks exit
// status, exact stdout and stderr, and the files left behind. ProofBundle builds a runtime bundle
// and a models folder holding a tokenizer and a decoder fixture, writes a catalogue pinning those
// bytes and mapping the Windows runtime name onto the bundle's library, and passes the catalogue
// through the environment. write_latent and expected_pcm produce matching input and expected
// output, so the decoded PCM is compared value by value. Refusal tests require exit status 1, a
// fixed error text and no output file.
const fs::path kFixtures = fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fixtures";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Used only in failure messages; each argument is followed by a space.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + " ";
  return out;
}

// A medium pipeline whose files are a tokenizer, the tiny decoder (graph and external
// data) and the runtime; "runtime/DirectML.dll" is listed but has no counterpart here.
struct ProofBundle {
  std::string bundle;
  fs::path models;
  std::vector<std::string> env;

  // The chosen fixture is always copied under the name decoder.onnx, next to the same
  // decoder.onnx.data.
  explicit ProofBundle(const std::string& decoder_fixture = "decoder.onnx") {
    bundle = make_ort_bundle("decode-proof");
    models = test_temp_dir("models-" + decoder_fixture);
    fs::copy_file(kFixtures / "tokenizer/tokenizer.json", models / "tokenizer.json");
    fs::copy_file(kFixtures / "decode_proof" / decoder_fixture, models / "decoder.onnx");
    fs::copy_file(kFixtures / "decode_proof/decoder.onnx.data", models / "decoder.onnx.data");
    // The bundle library's bytes give the size and digest pinned for the runtime in the platform
    // files.
    const std::string library = read_all(bundle_library(bundle));
    Catalogue catalogue;
    catalogue.descriptors = {
        descriptor_with(descriptor_entry("models/tokenizer.json", read_all(models / "tokenizer.json"), true)),
        descriptor_with(descriptor_entry("runtime/onnxruntime.dll", "the Windows runtime", false) +
                        descriptor_entry("runtime/DirectML.dll", "the Windows DirectML", false) +
                        descriptor_entry("models/tokenizer.json", read_all(models / "tokenizer.json"), false) +
                        descriptor_entry("models/decoder.onnx", read_all(models / "decoder.onnx"), false) +
                        descriptor_entry("models/decoder.onnx.data", read_all(models / "decoder.onnx.data"), true))};
    // The Windows runtime name maps to the bundle's libonnxruntime.so with its real size and
    // digest; the DirectML entry has an empty path, no size and an empty digest.
    catalogue.platform_files = {
        {"runtime/onnxruntime.dll", "runtime/libonnxruntime.so", library.size(), sha256_hex(library)},
        {"runtime/DirectML.dll", "", std::nullopt, ""}};
    // Naming the catalogue after the fixture gives the two bundles of one test separate catalogue
    // files.
    env = {write_catalogue_file(catalogue, models.parent_path() / (decoder_fixture + ".catalogue.json"))};
    let_file_times_settle();
  }

  ProcessResult run(const std::vector<std::string>& tail) const {
    // The tail supplies the rest: length, latent file and output file, in that order.
    std::vector<std::string> args = {"--decode-proof", bundle, models.string()};
    args.insert(args.end(), tail.begin(), tail.end());
    ProcessOptions options;
    options.env = env;
    return run_process(TAMBERLIN_TEST_ENGINE_EXE, args, "", options);
  }
};

// Channel 0 of frame f is (f % 7) × 0.5 − 1.25; the other channels hold values the
// decoder must ignore.
fs::path write_latent(uint64_t frames, size_t drop_values = 0) {
  // 256 values per frame; drop_values shortens the file, for example 8 frames with 1 dropped gives
  // 2047 floats instead of 2048.
  std::vector<float> latent(256 * frames - drop_values);
  // The first `frames` values are channel 0: value 3 is 3 × 0.5 − 1.25 = 0.25; every later value
  // is 1000 plus its index.
  for (size_t i = 0; i < latent.size(); ++i) latent[i] = i < frames ? float(i % 7) * 0.5f - 1.25f : 1000.0f + float(i);
  fs::path path = test_temp_dir("input") / ("latent-" + std::to_string(frames) + "-" + std::to_string(drop_values) + ".f32");
  std::ofstream(path, std::ios::binary) << encode_f32_le(latent);
  return path;
}

// The tiny decoder: value k of latent frame f is channel 0 × 100 + k, for k < 8192.
std::vector<int32_t> expected_pcm(uint64_t frames) {
  std::vector<int32_t> out;
  for (uint64_t f = 0; f < frames; ++f)
    for (int32_t k = 0; k < 8192; ++k) out.push_back(int32_t(f % 7) * 50 - 125 + k);
  return out;
}

std::vector<int32_t> read_pcm(const fs::path& path) {
  const std::string bytes = read_all(path);
  // Little-endian int32 values; trailing bytes short of a full value are ignored.
  std::vector<int32_t> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t u = 0;
    for (size_t b = 0; b < 4; ++b) u |= uint32_t(uint8_t(bytes[i * 4 + b])) << (8 * b);
    out[i] = int32_t(u);
  }
  return out;
}

TEST(DecodeProof, DecodesTheShortestAndLongestLatentAndReplacesTheOutput) {
  ProofBundle proof;
  // 2 and 64 are the bounds of the accepted proof length.
  for (uint64_t frames : {2u, 64u}) {
    const fs::path output = test_temp_dir("output") / ("pcm-" + std::to_string(frames) + ".i32");
    // A file already at the output path must be replaced; the size check below shows nothing was
    // appended to it.
    std::ofstream(output) << "an earlier file";
    ProcessResult r = proof.run({std::to_string(frames), write_latent(frames).string(), output.string()});
    ASSERT_EQ(r.status, 0) << frames << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // For example 2 frames give 2 × 8192 × 4 = 65536 bytes.
    EXPECT_EQ(fs::file_size(output), frames * 8192 * 4);
    EXPECT_EQ(read_pcm(output), expected_pcm(frames)) << frames;
  }
  bool profile = false;
  // The run must leave a file whose name starts with "decode-proof.profile" in the models folder.
  for (const auto& entry : fs::directory_iterator(proof.models))
    profile = profile || entry.path().filename().string().starts_with("decode-proof.profile");
  EXPECT_TRUE(profile);
}

TEST(DecodeProof, RefusalsComeAtTheirStepAndWriteNothing) {
  ProofBundle proof;
  const fs::path output = test_temp_dir("output") / "pcm.i32";
  struct Case {
    std::vector<std::string> tail;
    std::string err;
  };
  // The "+8" case is accepted as a length, so its refusal comes from the missing latent argument;
  // the 2047-float latent fails on file size; the third lacks an output path; the fourth names a
  // latent that does not exist.
  const Case cases[] = {
      {{"+8"}, "latent\n"},  // verified, loaded and built before the latent is looked at
      {{"8", write_latent(8, 1).string(), output.string()}, "Tensor file size mismatch\n"},
      {{"8", write_latent(8).string()}, "output\n"},
      {{"8", (test_temp_dir("input") / "absent.f32").string(), output.string()},
       "No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = proof.run(c.tail);
    EXPECT_EQ(r.status, 1) << joined(c.tail);
    EXPECT_EQ(r.err, c.err) << joined(c.tail);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(output)) << joined(c.tail);
  }
  // No case may leave any file, partial or temporary, in the output folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()), 0);
}

TEST(DecodeProof, RefusesAChangedPipelineFileAndANonIntegerOutput) {
  {
    ProofBundle proof("decoder.onnx");
    // One appended byte makes decoder.onnx.data larger than its pin, so the run stops at the size
    // check before decoding.
    std::ofstream(proof.models / "decoder.onnx.data", std::ios::binary | std::ios::app) << "x";
    const fs::path output = test_temp_dir("output") / "changed.i32";
    ProcessResult r = proof.run({"2", write_latent(2).string(), output.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Asset size mismatch: ")) << r.err;
    EXPECT_FALSE(fs::exists(output));
  }
  {
    // This fixture's decoder output is refused because it is not INT32, and nothing is written.
    ProofBundle proof("float-decoder.onnx");
    const fs::path output = test_temp_dir("output") / "float.i32";
    ProcessResult r = proof.run({"2", write_latent(2).string(), output.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Tensor is not INT32\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST(DecodeProof, LengthTextsAreRefusedBeforeAnyFileIsRead) {
  // 18446744073709551616 is one past the largest unsigned 64-bit value, while 18446744073709551615
  // fits but lies outside 2..64; the paths do not exist, so each error shows the length is checked
  // before any file is read.
  const std::pair<std::string, std::string> cases[] = {
      {"", "cannot parse integer from empty string\n"},
      {"-2", "invalid digit found in string\n"},
      {"18446744073709551616", "number too large to fit in target type\n"},
      {"18446744073709551615", "Proof length must be 2..64\n"},
  };
  for (const auto& [length, err] : cases) {
    ProcessResult r = run_engine({"--decode-proof", "/nonexistent/b", "/nonexistent/m", length});
    EXPECT_EQ(r.status, 1) << length;
    EXPECT_EQ(r.err, err) << length;
  }
}

TEST(ExportMath, WritesTheSameDocumentEveryRunAndNothingWithoutATokenizer) {
  // The bundle's models folder has no tokenizer, so the first run must fail and write nothing.
  const fs::path bundle = test_temp_dir("bundle");
  fs::create_directories(bundle / "models");
  const fs::path output = test_temp_dir("output") / "math.json";
  ProcessResult missing = run_engine({"--export-math", bundle.string(), output.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err, "");
  EXPECT_FALSE(fs::exists(output));

  fs::copy_file(kFixtures / "tokenizer/tokenizer.json", bundle / "models/tokenizer.json");
  std::string first;
  for (int run = 0; run < 2; ++run) {
    // The extra trailing argument is accepted and ignored.
    ProcessResult r = run_engine({"--export-math", bundle.string(), output.string(), "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    if (run == 0) first = read_all(output);
  }
  // The second run must produce the same bytes as the first.
  EXPECT_EQ(read_all(output), first);
  EXPECT_TRUE(first.starts_with("{\n  \"tokens\": [\n    {\n      \"prompt\": \"Instrumental ambient"));
  EXPECT_NE(first.find("\"seed\": 18446744073709551613,"), std::string::npos);
  // Only math.json may remain in the output folder after both runs.
  EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tamberlin::testing
