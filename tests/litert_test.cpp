// MusicCoCa embeddings through our own libLiteRt.so: every operator of the layer against numpy,
// the refusals at compile time, the stand-in MusicCoCa models end to end, the tensor contract,
// every failing LiteRT call (through the library's fault hook) and the order things are dropped
// in (through its trace hook).
#include "engine/track/litert.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

using tamberlin::testing::read_f32;

namespace fs = std::filesystem;

// Paths set by the build; kLibraryWithoutRun is a build of the library that lacks
// LiteRtRunCompiledModel, as the load test's second row expects.
const fs::path kFixtures = TAMBERLIN_LITERT_FIXTURES;
const fs::path kLibrary = TAMBERLIN_LITERT_LIBRARY;
const fs::path kLibraryWithoutRun = TAMBERLIN_LITERT_LIBRARY_WITHOUT_RUN;


// Every value within atol + rtol * |want|; the worst one is named otherwise.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double atol, double rtol) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(want.empty());
  size_t worst = 0;
  double excess = 0;
  // over is how far a value lies beyond its allowance: want 2.0 with atol 1e-5 and rtol 1e-4
  // allows 2.1e-4; writing !(over <= excess) makes a NaN difference the worst and leaves excess
  // NaN, so the final check fails on it.
  for (size_t i = 0; i < got.size(); ++i) {
    double over = std::fabs(double(got[i]) - want[i]) - (atol + rtol * std::fabs(want[i]));
    if (!(over <= excess)) {
      excess = over;
      worst = i;
    }
  }
  EXPECT_LE(excess, 0.0) << "value " << worst << ": got " << got[worst] << ", want " << want[worst];
}

class ScopedEnv {
 public:
  // setenv overwrites any value already set and the destructor removes the variable, so a setting
  // holds only while the object lives; name_ keeps the pointer, not a copy, and callers pass
  // literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// The library's trace of calls for one test, read back as lines.
class Trace {
 public:
  // file_ is declared before env_ and so set first; the old file is removed so lines() reads only
  // what was written during this trace's lifetime.
  explicit Trace(const fs::path& file) : file_(file), env_("TAMBERLIN_LITERT_TRACE", file.string()) {
    fs::remove(file_);
  }
  std::vector<std::string> lines() const {
    // A missing file reads as no lines.
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool mentions(const std::string& function) const {
    // Matching the name plus a space keeps one function from matching another whose name it
    // begins.
    for (const std::string& line : lines())
      if (line.starts_with(function + " ")) return true;
    return false;
  }
  // Every object made was destroyed exactly once, and the library was unloaded last.
  void expect_all_released() const {
    // A creation line adds one for every word carrying that kind's prefix, such as model#1; a
    // destroy line subtracts one from its second word only when it ends in status 0, so a failed
    // destroy counts as not released.
    static const std::map<std::string, std::string> kMade = {
        {"LiteRtCreateEnvironment", "environment#"},
        {"LiteRtCreateModelFromBuffer", "model#"},
        {"LiteRtCreateOptions", "options#"},
        {"LiteRtCreateCompiledModel", "compiled#"},
        {"LiteRtCreateManagedTensorBufferFromRequirements", "buffer#"}};
    std::map<std::string, int> alive;
    std::vector<std::string> all = lines();
    for (const std::string& line : all) {
      std::istringstream words(line);
      std::string function, word;
      words >> function;
      if (auto made = kMade.find(function); made != kMade.end()) {
        while (words >> word)
          if (word.starts_with(made->second)) ++alive[word];
      } else if (function.starts_with("LiteRtDestroy") && line.ends_with("-> 0")) {
        words >> word;
        --alive[word];
      }
    }
    // A positive count is an object never destroyed and a negative one a second destroy.
    for (const auto& [object, count] : alive) EXPECT_EQ(count, 0) << object;
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "unload");
  }

 private:
  fs::path file_;
  ScopedEnv env_;
};

struct PackParts {
  // The defaults make a complete pack; a designated initializer with "" leaves one part out, as in
  // {.encoder = ""}.
  fs::path library = kLibrary;
  fs::path preprocessor = kFixtures / "musiccoca" / "audio_preprocessor.tflite";
  fs::path encoder = kFixtures / "musiccoca" / "music_encoder.tflite";
};

// A pack folder holding copies of the parts; an empty part is left out.
fs::path make_pack(const PackParts& parts, const std::string& name = "pack") {
  fs::path folder = testing::test_temp_dir(name);
  fs::create_directories(folder);
  // Parts are copied under the loader's fixed file names, whatever their source names are.
  if (!parts.library.empty()) fs::copy_file(parts.library, folder / kLiteRtLibraryFile);
  if (!parts.preprocessor.empty()) fs::copy_file(parts.preprocessor, folder / kMusicCoCaPreprocessorFile);
  if (!parts.encoder.empty()) fs::copy_file(parts.encoder, folder / kMusicCoCaEncoderFile);
  return folder;
}

// Collapses a result to "ok" or its error text, so success and failure compare in one EXPECT_EQ.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST(LiteRtLayer, EachOperatorMatchesNumpyWithEveryInstructionSet) {
  // The environment variable caps the instruction set the library may use; each set gets its own
  // trace file and a fresh library load.
  for (const char* instructions : {"baseline", "avx2", "avx512"}) {
    SCOPED_TRACE(instructions);
    Trace trace(testing::test_temp_dir("traces") / instructions);
    ScopedEnv cap("TAMBERLIN_LITERT_INSTRUCTIONS", instructions);
    {
      Result<LiteRtApiRef> api = load_litert_library(kLibrary);
      ASSERT_TRUE(api) << api.error().to_string();
      std::ifstream cases(kFixtures / "ops" / "cases.txt");
      std::string name, op;
      int seen = 0;
      // cases.txt lists pairs of words, a case name and its operator; each name has a .tflite
      // model and .in.f32 and .out.f32 data beside it.
      while (cases >> name >> op) {
        SCOPED_TRACE(name + " (" + op + ")");
        ++seen;
        Result<LiteRtModel> model = load_litert_cpu_model(*api, kFixtures / "ops" / (name + ".tflite"));
        ASSERT_TRUE(model) << model.error().to_string();
        Result<std::vector<float>> out = run_litert_model(*model, read_f32(kFixtures / "ops" / (name + ".in.f32")));
        ASSERT_TRUE(out) << out.error().to_string();
        expect_close(*out, read_f32(kFixtures / "ops" / (name + ".out.f32")), 1e-5, 1e-4);
      }
      // A missing or empty cases file ends the loop at once, so this keeps the test from passing
      // on nothing.
      EXPECT_GT(seen, 0) << "no operator cases were generated";
    }
    // The set asked for, or a narrower one where the processor lacks it.
    bool named = false;
    for (const std::string& line : trace.lines()) {
      if (!line.starts_with("LiteRtCreateCompiledModel ")) continue;
      named = true;
      // The wider sets are not checked by name; named still requires at least one traced compile.
      if (std::string_view(instructions) == "baseline") {
        EXPECT_NE(line.find("instructions=baseline"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(named);
    trace.expect_all_released();
  }
}

// The model fails to compile with a status error, after one line on standard error that holds
// every one of `named`.
void expect_refused_at_compile(const LiteRtApiRef& api, const fs::path& file, const std::vector<std::string>& named) {
  ::testing::internal::CaptureStderr();
  // Standard error is captured only around the load, so it holds the compile's message and nothing
  // else.
  Result<LiteRtModel> model = load_litert_cpu_model(api, file);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(model);
  EXPECT_TRUE(model.error().to_string().starts_with("LiteRT compile CPU model failed (status "))
      << model.error().to_string();
  EXPECT_NE(model.error().to_string(), "LiteRT compile CPU model failed (status 0)");
  ASSERT_FALSE(err.empty());
  // The only newline is the last character: exactly one line, ending in a newline.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  for (const std::string& word : named) EXPECT_NE(err.find(word), std::string::npos) << err;
}

TEST(LiteRtLayer, RefusesAtCompileWhatItCannotRun) {
  struct Row {
    const char* file;
    std::vector<std::string> named;  // words of the one line on standard error
  } rows[] = {
      {"max_pool", {"MAX_POOL_2D"}},
      {"custom", {"CUSTOM", "TamberlinMystery"}},
      {"int32_add", {"ADD", "INT32"}},
      {"quantized", {"ABS", "quantized"}},
  };
  // One loaded library serves all rows, so each refused compile must leave it usable for the next.
  Result<LiteRtApiRef> api = load_litert_library(kLibrary);
  ASSERT_TRUE(api) << api.error().to_string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    expect_refused_at_compile(*api, kFixtures / "refused" / (std::string(row.file) + ".tflite"), row.named);
  }
}

// Models whose shapes, offsets or strides overflow, whose ranges lie outside their tensors, or
// that ask for more working memory or compile work than the layer's bounds: each is refused
// when it is compiled, before anything is allocated for it or looped over, naming what it asks.
TEST(LiteRtLayer, RefusesMalformedModelsBeforeRunningAway) {
  const fs::path corpus = fs::path(TAMBERLIN_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / "tflite";
  struct Row {
    const char* file;
    std::vector<std::string> named;
  } rows[] = {
      {"reshape_known_product_wraps", {"RESHAPE", "does not hold the input"}},
      {"slice_begin_plus_size_overflows", {"SLICE", "lies outside the input"}},
      {"pad_dimension_wraps", {"PAD", "working memory bound of 256 MiB"}},
      {"strided_slice_stride_int64_min", {"STRIDED_SLICE", "stride"}},
      {"strided_slice_end_offset_overflows", {"STRIDED_SLICE", "its end"}},
      {"fully_connected_scalar_keeps_dims", {"FULLY_CONNECTED", "does not match the weights"}},
      {"conv_2d_scratch_over_bound", {"CONV_2D", "its scratch exceeds the working memory bound of 256 MiB"}},
      {"sum_scratch_over_bound", {"SUM", "its scratch exceeds the working memory bound of 256 MiB"}},
      {"tensor_over_bound", {"graph input", "exceeds the working memory bound of 256 MiB"}},
      {"arena_over_bound", {"536870912 bytes of working memory", "256 MiB"}},
      {"batch_matmul_broadcast_loop", {"BATCH_MATMUL", "more than 65536 matrix products"}},
  };
  Result<LiteRtApiRef> api = load_litert_library(kLibrary);
  ASSERT_TRUE(api) << api.error().to_string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    expect_refused_at_compile(*api, corpus / (std::string(row.file) + ".tflite"), row.named);
  }
}

TEST(MusicCoCa, EmbedsAWindowAsNumpyDoes) {
  // make_pack({}) copies all three default parts; the counts checked are the preprocessor's input
  // and the encoder's output.
  Result<MusicCoCaModel> model = load_musiccoca(make_pack({}));
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->preprocessor.input_element_count, 160000u);
  EXPECT_EQ(model->encoder.output_element_count, 768u);
  std::vector<float> window = read_f32(kFixtures / "musiccoca" / "window.f32");
  Result<MusicCoCaOutputs> outputs = musiccoca_features_and_embedding(*model, window);
  ASSERT_TRUE(outputs) << outputs.error().to_string();
  expect_close(outputs->features, read_f32(kFixtures / "musiccoca" / "features.f32"), 2e-3, 1e-4);
  expect_close(outputs->embedding, read_f32(kFixtures / "musiccoca" / "embedding.f32"), 1e-5, 1e-3);
  // The buffers are reused run after run; the same window gives the same embedding.
  for (int i = 0; i < 2; ++i) {
    Result<std::vector<float>> again = musiccoca_embedding(*model, window);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, outputs->embedding);
  }
}

TEST(MusicCoCa, LoadChecksTheLibraryAndTheTensorContract) {
  const fs::path contract = kFixtures / "contract";
  struct Row {
    const char* name;
    PackParts parts;
    std::string error;  // the whole text, or a part of a loader's or system error
    bool whole;
  } rows[] = {
      {"no library", {.library = ""}, "libLiteRt.so: cannot open shared object file", false},
      {"library without a function", {.library = kLibraryWithoutRun}, "undefined symbol: LiteRtRunCompiledModel", false},
      {"no encoder file", {.encoder = ""}, "No such file or directory", false},
      {"not a model", {.encoder = kFixtures / "musiccoca" / "window.f32"}, "LiteRT load model failed (status 5)", true},
      {"input of 16000", {.preprocessor = contract / "preprocessor_16000.tflite"}, "MusicCoCa expects10s16kHz mono", true},
      {"embedding of 512", {.encoder = contract / "encoder_out512.tflite"}, "MusicCoCa embedding ABI mismatch", true},
      {"features of 990 frames", {.encoder = contract / "encoder_in990.tflite"}, "MusicCoCa feature ABI mismatch", true},
      {"dynamic dimension", {.preprocessor = contract / "input_dynamic.tflite"}, "Dynamic MusicCoCa tensor", true},
      // The type claims 160000 values of a tensor that holds 16: no buffer is made for it.
      {"shape signature wider than the shape", {.preprocessor = contract / "input_signature_wider.tflite"},
       "LiteRT create tensor buffer failed (status 1)", true},
      {"scalar input", {.preprocessor = contract / "input_scalar.tflite"}, "MusicCoCa requires packed Float32 tensors",
       true},
      {"over the bound", {.preprocessor = contract / "input_over_bound.tflite"}, "MusicCoCa tensor exceeds bound", true},
  };
  // i names both the trace and the pack of a row: the trace is built from i, then make_pack takes
  // the same value and advances it.
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Trace trace(testing::test_temp_dir("traces") / ("trace" + std::to_string(i)));
    fs::path pack = make_pack(row.parts, "pack" + std::to_string(i++));
    Result<MusicCoCaModel> model = load_musiccoca(pack);
    ASSERT_FALSE(model);
    // Whole rows compare the full text; the others look for a fragment, since dynamic-loader and
    // system messages carry paths and wording of their own.
    if (row.whole) {
      EXPECT_EQ(model.error().to_string(), row.error);
    } else {
      EXPECT_NE(model.error().to_string().find(row.error), std::string::npos) << model.error().to_string();
    }
    // Without a library no trace is written, and expect_all_released asserts the trace has lines,
    // so the check runs only when a library was copied.
    if (!row.parts.library.empty()) {
      trace.expect_all_released();
    }
    // A missing or incomplete library must fail before any LiteRT object is created.
    if (row.parts.library != kLibrary) {
      EXPECT_FALSE(trace.mentions("LiteRtCreateEnvironment"));
    }
  }
}

TEST(MusicCoCa, EveryFailingLiteRtCallIsNamed) {
  // Each fault names a function and the status it returns, or null for an empty result; @n picks
  // which call fails, so in the lock rows @1 is the input and @2 the output, and both run rows
  // fail the same way.
  struct Row {
    const char* fault;
    const char* error;
    bool at_run;
    bool usable_after;  // a later run succeeds
  } rows[] = {
      {"LiteRtCreateEnvironment=7", "LiteRT create CPU environment failed (status 7)", false, false},
      {"LiteRtCreateEnvironment=7+", "LiteRT create CPU environment failed (status 7)", false, false},
      {"LiteRtCreateEnvironment=null", "LiteRT returned a null environment", false, false},
      {"LiteRtCreateModelFromBuffer@2=5", "LiteRT load model failed (status 5)", false, false},
      {"LiteRtCreateOptions=2", "LiteRT create options failed (status 2)", false, false},
      {"LiteRtSetOptionsHardwareAccelerators@2=4", "LiteRT select CPU failed (status 4)", false, false},
      {"LiteRtCreateCompiledModel=3", "LiteRT compile CPU model failed (status 3)", false, false},
      {"LiteRtGetModelSignature=1", "LiteRT get default signature failed (status 1)", false, false},
      {"LiteRtGetSignatureInputTensorByIndex=1", "LiteRT get tensor failed (status 1)", false, false},
      {"LiteRtGetSignatureOutputTensorByIndex@2=1", "LiteRT get tensor failed (status 1)", false, false},
      {"LiteRtGetRankedTensorType@2=-2", "LiteRT get tensor type failed (status -2)", false, false},
      {"LiteRtGetCompiledModelInputBufferRequirements=1", "LiteRT get buffer requirements failed (status 1)", false,
       false},
      {"LiteRtGetCompiledModelOutputBufferRequirements@2=6", "LiteRT get buffer requirements failed (status 6)", false,
       false},
      {"LiteRtCreateManagedTensorBufferFromRequirements@2=2", "LiteRT create tensor buffer failed (status 2)", false,
       false},
      {"LiteRtCreateManagedTensorBufferFromRequirements@3=null", "LiteRT returned a null buffer", false, false},
      {"LiteRtLockTensorBuffer@1=9", "LiteRT lock input failed (status 9)", true, true},
      {"LiteRtLockTensorBuffer@1=null", "LiteRT returned a null input mapping", true, true},
      {"LiteRtUnlockTensorBuffer@1=9", "LiteRT unlock input failed (status 9)", true, false},
      {"LiteRtRunCompiledModel@1=3", "LiteRT run CPU model failed (status 3)", true, true},
      {"LiteRtRunCompiledModel@2=3", "LiteRT run CPU model failed (status 3)", true, true},
      {"LiteRtLockTensorBuffer@2=9", "LiteRT lock output failed (status 9)", true, true},
      {"LiteRtLockTensorBuffer@2=null", "LiteRT returned a null output mapping", true, true},
      {"LiteRtUnlockTensorBuffer@2=9", "LiteRT unlock output failed (status 9)", true, false},
  };
  // One pack is copied once and loaded afresh for every row.
  const fs::path pack = make_pack({});
  const std::vector<float> window = read_f32(kFixtures / "musiccoca" / "window.f32");
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Trace trace(testing::test_temp_dir("traces") / ("trace" + std::to_string(i++)));
    {
      // The fault setting and the model both end with this block, so the release check sees
      // teardown after each failure, including a failed unlock.
      ScopedEnv fault("TAMBERLIN_LITERT_FAIL", row.fault);
      Result<MusicCoCaModel> model = load_musiccoca(pack);
      // Load-time faults must be the load's error; run-time ones must let the load succeed and
      // fail the first embedding, and where usable_after is false no second run is tried.
      if (!row.at_run) {
        EXPECT_EQ(error_of(model), row.error);
      } else {
        ASSERT_TRUE(model) << model.error().to_string();
        EXPECT_EQ(error_of(musiccoca_embedding(*model, window)), row.error);
        if (row.usable_after) {
          EXPECT_EQ(error_of(musiccoca_embedding(*model, window)), "ok");
        }
      }
    }
    trace.expect_all_released();
  }
}

TEST(MusicCoCa, RunChecksWhatGoesInAndComesOut) {
  Trace trace(testing::test_temp_dir("traces") / "trace");
  {
    Result<MusicCoCaModel> model = load_musiccoca(make_pack({}));
    ASSERT_TRUE(model) << model.error().to_string();
    std::vector<float> window = read_f32(kFixtures / "musiccoca" / "window.f32");
    // One value too few and a NaN at index 1234 both draw the same message.
    std::vector<float> short_window(window.begin(), window.end() - 1);
    std::vector<float> with_nan = window;
    with_nan[1234] = std::nanf("");
    for (const std::vector<float>* bad : {&short_window, &with_nan})
      EXPECT_EQ(error_of(musiccoca_embedding(*model, *bad)), "MusicCoCa input shape/finite mismatch");
    // Refused before anything was locked.
    EXPECT_FALSE(trace.mentions("LiteRtLockTensorBuffer"));
    ASSERT_EQ(error_of(musiccoca_embedding(*model, window)), "ok");

    // Running the preprocessor alone gives the features the encoder takes; clearing the encoder's
    // output buffer then makes its run fail with "Missing output".
    Result<std::vector<float>> features = run_litert_model(model->preprocessor, window);
    ASSERT_TRUE(features);
    model->encoder.output_buffer.reset();
    EXPECT_EQ(error_of(run_litert_model(model->encoder, *features)), "Missing output");
    // After release_litert_model on the preprocessor, the full embedding reports "Missing input".
    release_litert_model(model->preprocessor);
    EXPECT_EQ(error_of(musiccoca_embedding(*model, window)), "Missing input");
  }
  // Checked after the block: the reset buffer and the released preprocessor must still each be
  // destroyed exactly once.
  trace.expect_all_released();

  // This encoder loads and passes the tensor contract, but its output is not finite, which only a
  // run can show.
  Result<MusicCoCaModel> infinite =
      load_musiccoca(make_pack({.encoder = kFixtures / "contract" / "encoder_infinite.tflite"}, "infinite"));
  ASSERT_TRUE(infinite) << infinite.error().to_string();
  EXPECT_EQ(error_of(musiccoca_embedding(*infinite, read_f32(kFixtures / "musiccoca" / "window.f32"))),
            "Non-finite MusicCoCa output");
}

TEST(MusicCoCa, DropsPreprocessorThenEncoderThenEnvironmentThenLibrary) {
  Trace trace(testing::test_temp_dir("traces") / "trace");
  size_t before_drop = 0;
  {
    Result<MusicCoCaModel> model = load_musiccoca(make_pack({}));
    ASSERT_TRUE(model) << model.error().to_string();
    ASSERT_EQ(error_of(musiccoca_embedding(*model, read_f32(kFixtures / "musiccoca" / "window.f32"))), "ok");
    // Lines up to here cover the load and one run; everything after them comes from the model
    // leaving scope.
    before_drop = trace.lines().size();
  }
  std::vector<std::string> lines = trace.lines();
  std::vector<std::string> dropped(lines.begin() + std::ptrdiff_t(before_drop), lines.end());
  // Buffers and compiled models are numbered in creation order: the preprocessor's come first, the
  // one environment both models share goes after them, and the library is unloaded last.
  const std::vector<std::string> expected = {
      "LiteRtDestroyTensorBuffer buffer#1 -> 0",   "LiteRtDestroyTensorBuffer buffer#2 -> 0",
      "LiteRtDestroyCompiledModel compiled#1 -> 0", "LiteRtDestroyModel model#1 -> 0",
      "LiteRtDestroyTensorBuffer buffer#3 -> 0",   "LiteRtDestroyTensorBuffer buffer#4 -> 0",
      "LiteRtDestroyCompiledModel compiled#2 -> 0", "LiteRtDestroyModel model#2 -> 0",
      "LiteRtDestroyEnvironment environment#1 -> 0", "unload"};
  EXPECT_EQ(dropped, expected);
}

}  // namespace
}  // namespace tamberlin
