/*
 * Tests the ONNX Runtime layer. Binding a runtime library is process-wide, so each binding case
 * runs in a forked child that reports through its exit code and standard error. Session cases
 * build sessions with and without the custom attention operator and run them against a reference
 * output. They also check DirectML refusal, the CPU switches and a fixed free dimension, and that
 * keeping idle threads from spinning leaves outputs unchanged. The profile cases turn the
 * runtime's JSON profile into per-provider and per-operator counts.
 */
#include "engine/inference/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/ort_test_bundle.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace tamberlin::testing;

// --- Binding ----------------------------------------------------------------------------------
// The binding is process-wide, so each case binds in a child process forked before any bind.

[[noreturn]] void report_bind(const std::string& library) {
  // Prints BOUND or the bind error to stderr and exits 0 or 1, so the parent can match both the
  // exit code and the text.
  auto result = bind_onnx_runtime(library);
  std::fprintf(stderr, "%s\n", result ? "BOUND" : result.error().to_string().c_str());
  std::exit(result ? 0 : 1);
}

class BindingTest : public ::testing::Test {
 protected:
  // The fast style forks and runs the statement directly in the child, so each child starts with
  // the parent's unbound state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(BindingTest, RefusesLibrariesThatCannotServeTheApi) {
  const std::string version = real_ort_version();
  // The patched versions below assume major.minor.patch text with exactly two dots.
  ASSERT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  std::string missing_bundle = fresh_test_folder("bind-missing");
  std::string text_bundle = fresh_test_folder("bind-text");
  fs::create_directories(fs::path(text_bundle) / "runtime");
  std::ofstream(bundle_library(text_bundle)) << std::string(4096, 'x');  // long enough to be read as a header
  struct Case {
    std::string library;
    ::testing::Matcher<const std::string&> expected;  // over the child's standard error
  };
  // Builds a bundle whose version text is replaced by patched. The refusal names the library path
  // and quotes the patched text, so an unparsable version fails like an old one.
  auto too_old = [&](const std::string& name, const std::string& patched) {
    std::string bundle = make_ort_bundle(name, version, patched);
    return Case{bundle_library(bundle), HasSubstr(" is not compatible with the ONNX Runtime binary found at `" + bundle_library(bundle) +
                                  "`; expected version >= '1.24.x', but got '" + patched + "'\n")};
  };
  // The exported symbol name is altered, so the library loads but the API entry point cannot be
  // found.
  std::string no_export = make_ort_bundle("bind-no-export", "OrtGetApiBase", "OrtGetApiBasX");
  const Case cases[] = {
      {bundle_library(missing_bundle),
       ::testing::AllOf(::testing::StartsWith("failed to load from `" + bundle_library(missing_bundle) + "`: "),
                        HasSubstr("No such file"))},
      // A relative path found neither beside the executable nor from here is named as given.
      {"bind-nowhere/runtime/libonnxruntime.so",
       ::testing::AllOf(::testing::StartsWith("failed to load from `bind-nowhere/runtime/libonnxruntime.so`: "),
                        HasSubstr("No such file"))},
      {bundle_library(text_bundle), ::testing::AllOf(::testing::StartsWith("failed to load from `" + bundle_library(text_bundle) + "`: "),
                                     HasSubstr("invalid ELF header"))},
      {bundle_library(no_export), ::testing::StrEq(bundle_library(no_export) + " does not export `OrtGetApiBase`\n")},
      too_old("bind-1-23", "1.23.0"),
      too_old("bind-not-a-number", "1.x4.0"),
      too_old("bind-no-dot", "1-29-0"),
      too_old("bind-empty-minor", "1..9.0"),
  };
  // Each case binds in its own child, so one case's bind cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EXIT(report_bind(c.library), ::testing::ExitedWithCode(1), c.expected);
  }
}

TEST_F(BindingTest, AcceptsMinorVersionsFromTwentyFourAndBindsOnce) {
  const std::string version = real_ort_version();
  // A minor version written with a leading '+' is accepted, as long as its value is at least 24.
  for (std::string patched : {"1.24.0", "1.+25.0"}) {
    // Pads with '0' or truncates to match the real version's length.
    patched.resize(version.size(), '0');  // same length as the real text
    std::string bundle = make_ort_bundle("bind-" + patched, version, patched);
    EXPECT_EXIT(report_bind(bundle_library(bundle)), ::testing::ExitedWithCode(0), ::testing::StrEq("BOUND\n")) << patched;
  }
  std::string good = make_ort_bundle("bind-good");
  std::string missing = fresh_test_folder("bind-later-missing");
  EXPECT_EXIT(
      {
        // A failed bind leaves nothing bound; a later bind loads; then any path binds at once.
        bool first_failed = !bind_onnx_runtime(bundle_library(missing)) && !onnx_runtime_bound();
        bool bound = bind_onnx_runtime(bundle_library(good)).has_value();
        std::string v = onnx_runtime_version();
        bool again = bind_onnx_runtime(bundle_library(missing)).has_value() && onnx_runtime_version() == v;
        std::exit(first_failed && bound && again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
  EXPECT_EXIT(
      {
        // A relative path is looked up beside the running executable first.
        fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
        fs::path relative = fs::relative(bundle_library(good), exe_dir);
        fs::current_path("/");
        std::exit(bind_onnx_runtime(relative.string()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// Both binds return an environment named "default". Only the first commit takes effect, and the
// second returns false and leaves the first name in place.
TEST_F(BindingTest, FirstCommittedEnvironmentNameStays) {
  std::string bundle = make_ort_bundle("bind-env");
  EXPECT_EXIT(
      {
        auto a = bind_onnx_runtime(bundle_library(bundle));
        auto b = bind_onnx_runtime(bundle_library(bundle));
        if (!a || !b || a->name != "default") std::exit(2);
        a->name = "tamberlin-native-hybrid";
        b->name = "tamberlin-guided-small-cpu";
        bool first = commit_ort_environment(*a);
        bool second = commit_ort_environment(*b);
        std::exit(first && !second && committed_ort_environment_name() == "tamberlin-native-hybrid" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// --- Sessions ---------------------------------------------------------------------------------

constexpr uint64_t kRefSeed = 20240611;
// Reference shape: batch 2, sequence 40, and 2 * H = 4 heads of width 64.
constexpr int64_t kRefB = 2, kRefT = 40, kRefH = 2;


// A new folder for each name keeps one test's profile files apart from another's.
std::string profile_prefix(const std::string& name) { return fresh_test_folder("profiles-" + name) + "/profile"; }

// Takes the vectors by value so they can be moved into tensors. v shares k's shape. The first
// error from building, running or reading is returned; otherwise the data of the single "out"
// output.
Result<std::vector<float>> run_attention(const InferenceSession& session, std::vector<float> q, std::vector<float> k,
                                         std::vector<float> v, std::vector<int64_t> qshape, std::vector<int64_t> kshape) {
  std::vector<NamedTensor> inputs;
  // The tuple holds pointers to the locals so each vector can be moved from inside the loop.
  for (auto [name, data, shape] : {std::tuple{"q", &q, &qshape}, {"k", &k, &kshape}, {"v", &v, &kshape}}) {
    auto t = named_input_tensor(name, *shape, std::move(*data));
    if (!t) return fail(t.error());
    inputs.push_back(std::move(*t));
  }
  auto outputs = run_session(session, inputs, {"out"});
  if (!outputs) return fail(outputs.error());
  auto tensor = read_float_tensor(outputs->front().get());
  if (!tensor) return fail(tensor.error());
  return tensor->data;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { bind_test_runtime(); }
};

TEST_F(SessionTest, AttentionNodeMatchesReferenceAndShowsInTheProfile) {
  // L is fixed to kRefT, the sequence length of the inputs.
  auto session = build_ort_session(runtime_fixture("attention.onnx"), std::nullopt, kRefT, profile_prefix("attn"), false);
  ASSERT_TRUE(session) << session.error().to_string();
  // Each tensor holds 2 * 40 * 4 * 64 = 20480 values. One seeded sequence of 3n values is split
  // into q, k and v in that order, matching the order used to make the reference.
  const size_t n = kRefB * kRefT * 2 * kRefH * 64;
  auto values = lcg_values(kRefSeed, 3 * n);
  std::vector<int64_t> shape{kRefB, kRefT, 2 * kRefH, 64};
  auto out = run_attention(*session, {values.begin(), values.begin() + n}, {values.begin() + n, values.begin() + 2 * n},
                           {values.begin() + 2 * n, values.end()}, shape, shape);
  ASSERT_TRUE(out) << out.error().to_string();
  auto reference = read_f32(runtime_fixture("attention_reference.f32"));
  ASSERT_EQ(out->size(), reference.size());
  // Absolute tolerance of 2e-6 per element; the index is printed on the first mismatch.
  for (size_t i = 0; i < reference.size(); ++i) ASSERT_NEAR((*out)[i], reference[i], 2e-6) << "at " << i;

  // The profile shows the custom attention kernel running once, and only on the CPU provider.
  auto evidence = check_ort_profile(*session, false);
  ASSERT_TRUE(evidence) << evidence.error().to_string();
  EXPECT_TRUE(fs::exists(evidence->file));
  EXPECT_THAT(evidence->file, HasSubstr("profiles-attn/profile"));
  EXPECT_EQ(evidence->cpu_kernel_ops.at("diff_attn_swa"), 1u);
  EXPECT_EQ(evidence->executed_kernel_events_by_provider.count("DmlExecutionProvider"), 0u);
  EXPECT_GE(evidence->executed_kernel_events_by_provider.at("CPUExecutionProvider"), 1u);
  // A CPU run checked as a DirectML run has no DirectML kernels to show.
  auto again = build_ort_session(runtime_fixture("attention.onnx"), std::nullopt, std::nullopt, profile_prefix("attn2"), false);
  ASSERT_TRUE(again);
  auto dml = check_ort_profile(*again, true);
  ASSERT_FALSE(dml);
  EXPECT_THAT(dml.error().to_string(), ::testing::StartsWith("No executed DirectML kernels in "));
}

TEST_F(SessionTest, OperatorRefusesBadNodesAndInputs) {
  struct BuildCase {
    const char* model;
    const char* expected;
  };
  // A head count of 0 or 129, or a missing num_heads attribute, is refused while building the
  // session, before any run.
  for (auto c : {BuildCase{"attention_heads_0.onnx", "Unsupported SAME-L head count"},
                 BuildCase{"attention_heads_129.onnx", "Unsupported SAME-L head count"},
                 BuildCase{"attention_no_heads.onnx", "Missing SAME-L num_heads"}}) {
    auto s = build_ort_session(runtime_fixture(c.model), std::nullopt, std::nullopt, profile_prefix("bad"), false);
    ASSERT_FALSE(s) << c.model;
    EXPECT_THAT(s.error().to_string(), HasSubstr(c.expected)) << c.model;
  }
  auto session = build_ort_session(runtime_fixture("attention.onnx"), std::nullopt, std::nullopt, profile_prefix("runs"), false);
  ASSERT_TRUE(session);
  struct RunCase {
    std::vector<int64_t> q, k;
    bool nan;
    const char* expected;
  };
  // The first three runs break the expected shapes: 5 heads instead of 4, width 32 instead of 64,
  // and key length 4 against query length 3. The last has valid shapes but a NaN in v, which must
  // produce an error instead of an output.
  const RunCase runs[] = {
      {{1, 3, 5, 64}, {1, 3, 5, 64}, false, "SAME-L attention ABI mismatch"},
      {{1, 3, 4, 32}, {1, 3, 4, 32}, false, "SAME-L attention ABI mismatch"},
      {{1, 3, 4, 64}, {1, 4, 4, 64}, false, "SAME-L attention ABI mismatch"},
      {{1, 3, 4, 64}, {1, 3, 4, 64}, true, "Non-finite attention result"},
  };
  for (const auto& r : runs) {
    // Element count of a four-dimension shape.
    auto count = [](const std::vector<int64_t>& s) { return size_t(s[0] * s[1] * s[2] * s[3]); };
    std::vector<float> q(count(r.q), 0.5f), k(count(r.k), 0.25f), v(count(r.k), 1.0f);
    if (r.nan) v[7] = NAN;
    auto out = run_attention(*session, q, k, v, r.q, r.k);
    ASSERT_FALSE(out) << r.expected;
    EXPECT_THAT(out.error().to_string(), HasSubstr(r.expected));
  }
}

TEST_F(SessionTest, BuildFailuresNameTheirCause) {
  // The message quotes the path as given and is the same for both builders.
  auto missing = build_ort_session("/nonexistent/model.onnx", std::nullopt, std::nullopt, profile_prefix("missing"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "File at `/nonexistent/model.onnx` does not exist");
  auto cpu_missing = build_cpu_session("/nonexistent/model.onnx", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(cpu_missing);
  EXPECT_EQ(cpu_missing.error().to_string(), "File at `/nonexistent/model.onnx` does not exist");
  // Linux builds of ONNX Runtime have no DirectML: a DirectML session is refused, never run on the CPU.
  for (bool arena_off : {false, true}) {
    auto dml = build_ort_session(runtime_fixture("attention.onnx"), 0, std::nullopt, profile_prefix("dml"), arena_off);
    ASSERT_FALSE(dml);
    EXPECT_EQ(dml.error().to_string(), "DirectML is not supported in this build of ONNX Runtime");
  }
  // A custom operator node is unknown to CPU sessions, which register no domain.
  auto cpu_attention = build_cpu_session(runtime_fixture("attention.onnx"), std::nullopt, std::nullopt, {});
  EXPECT_FALSE(cpu_attention);
}

TEST_F(SessionTest, CpuSessionsHonourTheirSwitchesAndFreeDimension) {
  // Each of the three bits sets one option, so all 8 combinations are covered; only mask 5 also
  // writes a profile.
  for (uint8_t mask = 0; mask < 8; ++mask) {
    OrtControlOptions options{bool(mask & 1), bool(mask & 2), bool(mask & 4)};
    auto prefix = mask == 5 ? std::optional(profile_prefix("cpu")) : std::nullopt;
    auto session = build_cpu_session(runtime_fixture("scale.onnx"), 3, prefix, options);
    ASSERT_TRUE(session) << session.error().to_string();
    std::vector<NamedTensor> inputs;
    auto x = named_input_tensor("x", {1, 3}, {1.5f, -2.0f, 0.25f});
    ASSERT_TRUE(x);
    inputs.push_back(std::move(*x));
    auto out = run_session(*session, inputs, {"y"});
    ASSERT_TRUE(out) << out.error().to_string();
    auto y = read_float_tensor(out->front().get());
    ASSERT_TRUE(y);
    // The scale model doubles its input: 1.5, -2.0 and 0.25 become 3.0, -4.0 and 0.5.
    EXPECT_EQ(y->data, (std::vector<float>{3.0f, -4.0f, 0.5f}));
    // L is fixed to 3: another length is refused.
    std::vector<NamedTensor> wrong;
    wrong.push_back(std::move(*named_input_tensor("x", {1, 2}, {1.0f, 2.0f})));
    EXPECT_FALSE(run_session(*session, wrong, {"y"}));
    if (prefix) {
      auto evidence = check_ort_profile(*session, false);
      ASSERT_TRUE(evidence) << evidence.error().to_string();
      EXPECT_GE(evidence->cpu_kernel_ops.at("Mul"), 1u);
    }
  }
  // A shape of {2, 3} needs 6 values; giving 1 is refused when the tensor is built.
  auto bad = named_input_tensor("x", {2, 3}, {1.0f});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Tensor data length does not match its shape");
}

// The render road's sessions without the entry that keeps idle intra-op threads from
// spinning: the same options otherwise, built through the API directly.
OrtSessionPtr session_with_spinning(const std::string& model, int64_t free_dimension_l) {
  const OrtApi& api = ort_api();
  // Any non-null status fails the test with its message and is then released.
  auto check = [&api](OrtStatus* status) {
    EXPECT_EQ(status, nullptr) << (status ? api.GetErrorMessage(status) : "");
    if (status) api.ReleaseStatus(status);
  };
  OrtSessionOptions* options = nullptr;
  check(api.CreateSessionOptions(&options));
  check(api.DisableMemPattern(options));
  check(api.SetSessionExecutionMode(options, ORT_SEQUENTIAL));
  check(api.SetIntraOpNumThreads(options, 8));
  check(api.SetInterOpNumThreads(options, 1));
  check(api.AddFreeDimensionOverrideByName(options, "L", free_dimension_l));
  OrtEnv* env = nullptr;
  check(api.CreateEnv(ORT_LOGGING_LEVEL_FATAL, "spinning", &env));
  OrtSession* session = nullptr;
  // The options are released once the session exists; the session does not depend on them
  // afterwards.
  check(api.CreateSession(env, model.c_str(), options, &session));
  api.ReleaseSessionOptions(options);
  return OrtSessionPtr(session);  // the environment stays for the process, as ours does
}

// The first output's bytes of one run of `session` on `inputs`.
std::string first_output_bytes(OrtSession* session, const std::vector<NamedTensor>& inputs, const char* output) {
  const OrtApi& api = ort_api();
  std::vector<const char*> names;
  std::vector<const OrtValue*> values;
  for (const NamedTensor& t : inputs) {
    names.push_back(t.name.c_str());
    values.push_back(t.value.get());
  }
  OrtValue* result = nullptr;
  // Requests the single named output; on failure the status is reported and released and an empty
  // string is returned.
  OrtStatus* status = api.Run(session, nullptr, names.data(), values.data(), values.size(), &output, 1, &result);
  EXPECT_EQ(status, nullptr) << (status ? api.GetErrorMessage(status) : "");
  if (status) {
    api.ReleaseStatus(status);
    return "";
  }
  // Takes ownership so the output is released on return, after its bytes are copied into the
  // string.
  OrtValuePtr owned(result);
  OrtTensorTypeAndShapeInfo* info = nullptr;
  size_t count = 0;
  void* data = nullptr;
  EXPECT_EQ(api.GetTensorTypeAndShape(result, &info), nullptr);
  EXPECT_EQ(api.GetTensorShapeElementCount(info, &count), nullptr);
  api.ReleaseTensorTypeAndShapeInfo(info);
  EXPECT_EQ(api.GetTensorMutableData(result, &data), nullptr);
  return std::string(static_cast<const char*>(data), count * 4);  // F32 and INT32 outputs
}

// A 32-bit linear congruential sequence. The top 24 bits minus 2^23, divided by 2^23, give values
// in [-1, 1); for example x >> 8 equal to 0 gives -1.0. The same seed always gives the same
// values.
std::vector<float> seeded_values(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t x = seed;
  for (float& v : out) {
    x = x * 1664525u + 1013904223u;
    v = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
  }
  return out;
}

// Idle threads that block instead of spinning change nothing the models compute: the stand-in
// DiT and decoder give the same bytes with and without the entry.
TEST_F(SessionTest, OutputsBitIdenticalWithAndWithoutSpinningThreads) {
  const std::string models = std::string(TAMBERLIN_SOURCE_DIR) + "/tests/fixtures/render/";
  struct Case {
    const char* model;
    int64_t l;
    std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
    const char* output;
  };
  // L is the DiT's sequence length and W is the decoder's; each model's free dimension is fixed to
  // its value.
  const int64_t L = 1292, W = 64;
  const Case cases[] = {
      {"dit.onnx", L,
       {{"x", {1, 256, L}}, {"t", {1}}, {"t5_hidden", {1, 256, 768}}, {"t5_mask", {1, 256}},
        {"seconds_total", {1}}, {"local_add_cond", {1, 257, L}}},
       "velocity"},
      {"decoder.onnx", W, {{"latent", {1, 256, W}}, {"decoder_noise", {1, 256, W}}}, "pcm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::vector<NamedTensor> inputs;
    // The seed increases per input, so no two inputs share values.
    uint32_t seed = 1;
    for (const auto& [name, shape] : c.inputs) {
      size_t n = 1;
      for (int64_t d : shape) n *= size_t(d);
      auto tensor = named_input_tensor(name, shape, seeded_values(n, seed++));
      ASSERT_TRUE(tensor) << name;
      inputs.push_back(std::move(*tensor));
    }
    auto quiet = build_ort_session(models + c.model, std::nullopt, c.l, profile_prefix("quiet"), false);
    ASSERT_TRUE(quiet) << quiet.error().to_string();
    OrtSessionPtr spinning = session_with_spinning(models + c.model, c.l);
    ASSERT_TRUE(spinning);
    // The session that leaves idle threads spinning gives the reference bytes. The normal session
    // must reproduce them byte for byte on three runs.
    const std::string expected = first_output_bytes(spinning.get(), inputs, c.output);
    ASSERT_FALSE(expected.empty());
    for (int run = 0; run < 3; ++run) EXPECT_EQ(first_output_bytes(quiet->get(), inputs, c.output), expected);
  }
}

TEST(ProfileReading, CountsProvidersAndCpuOperators) {
  // Only Node events whose provider is a string are counted, which gives 4 for the CPU provider. A
  // CPU operator is counted only when op_name is a string. An entry with args given as a string,
  // and the bare number, text and null entries, are skipped. With a duplicated provider key the
  // later "Z" counts.
  const std::string events = R"([
    {"cat":"Session","name":"model_loading_uri","args":{}},
    {"cat":"Node","args":{"provider":"CPUExecutionProvider","op_name":"MatMul"}},
    {"cat":"Node","args":{"provider":"CPUExecutionProvider","op_name":"MatMul"}},
    {"cat":"Node","args":{"provider":"CPUExecutionProvider","op_name":7}},
    {"cat":"Node","args":{"provider":"CPUExecutionProvider"}},
    {"cat":"Node","args":{"provider":"XnnpackExecutionProvider","op_name":"Add"}},
    {"cat":"Node","args":{"provider":5,"op_name":"Softmax"}},
    {"cat":"Node","args":"CPUExecutionProvider"},
    {"cat":"Node","args":{"provider":"CPU\u0045xecutionProvider","op_name":"Sub","provider":"Z"}},
    3, "text", null
  ])";
  auto evidence = read_ort_profile("p.json", events, false);
  ASSERT_TRUE(evidence) << evidence.error().to_string();
  EXPECT_EQ(evidence->file, "p.json");
  EXPECT_EQ(evidence->executed_kernel_events_by_provider,
            (std::map<std::string, uint64_t>{{"CPUExecutionProvider", 4}, {"XnnpackExecutionProvider", 1}, {"Z", 1}}));
  EXPECT_EQ(evidence->cpu_kernel_ops, (std::map<std::string, uint64_t>{{"MatMul", 2}}));

  struct Case {
    std::string text;
    bool directml_expected;
    std::string error;  // empty: succeeds
  };
  // A JSON object where an array is expected is refused. An empty array succeeds unless DirectML
  // kernels are expected. A DirectML kernel is accepted only when expected. Malformed JSON reports
  // the parser's position.
  const Case cases[] = {
      {R"({"events":[]})", false, "ORT profile array"},
      {"[]", false, ""},
      {"[]", true, "No executed DirectML kernels in p.json"},
      {R"([{"args":{"provider":"DmlExecutionProvider","op_name":"Conv"}}])", false, "CPU decoder unexpectedly used DirectML"},
      {R"([{"args":{"provider":"DmlExecutionProvider","op_name":"Conv"}}])", true, ""},
      {"[{]", false, "key must be a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_ort_profile("p.json", c.text, c.directml_expected);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.error)) << c.text;
    }
  }
}

}  // namespace
}  // namespace tamberlin
