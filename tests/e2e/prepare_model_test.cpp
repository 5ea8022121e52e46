// The "prepare_model" service command run as a real process: the test-only engine build
// with a catalogue whose small-music download list pins the FP16 source models made by
// tests/fixtures/make_prep_models.py and whose descriptor pins the prepared files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "engine/catalogue/digest.h"
#include "engine/catalogue/model.h"
#include "engine/preparation/conversion.h"
#include "tests/e2e/process.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;

// Runs the test engine's service mode as a child process and checks every line it prints for
// "prepare_model" commands. SetUp generates the source models with a Python script and prepares a
// copy once in-process, which gives the bytes each prepared file must have. Each test then copies
// the download files into a stage folder, writes a catalogue pinning both the downloads and the
// prepared files, and feeds the service a script of commands. Expected output is kReady followed
// by one event per command in input order, compared as one whole string.
const std::string kReady =
    R"({"event":"service_ready","schema":"tamberlin.native-service/1","track_schema":"tamberlin.track-service/1","track_operations":["tempo","analyze","match","encode_guide","guided_render"]})"
    "\n";

// A file that cannot be opened yields an empty string, not an error, because the stream's iterator
// range is then empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every stage gets exactly these files, and the tampered test expects a stage listing equal to
// this list, so adding a name here changes that expectation too.
const std::vector<std::string> kDownloads = {"tokenizer.json", "t5.onnx", "source-dit.onnx", "source-decoder.onnx"};
// The files preparation creates; catalogue_env passes `true` to descriptor_entry only for the last
// name here.
const std::vector<std::string> kPrepared = {"dit.onnx", "dit.onnx.data", "decoder.onnx"};

// The generated sources with two small stand-ins for the files that are only checked, and
// the prepared files made once by preparing a copy of them in a scratch folder.
class PreparedModels : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_ = test_temp_dir("sources");
    // std::system returns 0 only when the script exits with status 0; its standard output is
    // discarded so it does not mix into the test log.
    const std::string command = "/usr/bin/python3 " + std::string(TAMBERLIN_SOURCE_DIR) +
                                "/tests/fixtures/make_prep_models.py " + sources_.string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    write_file(sources_ / "tokenizer.json", "{\"model\":\"a tokenizer stand-in\"}");
    write_file(sources_ / "t5.onnx", "a text encoder stand-in");

    const fs::path scratch = test_temp_dir("scratch");
    // Preparation works on a copy in scratch, so sources_ keeps the unprepared inputs that
    // make_stage copies into each stage.
    for (const char* name : {"source-dit.onnx", "source-decoder.onnx"}) fs::copy_file(sources_ / name, scratch / name);
    auto prepared = prepare_source_models(scratch, model_preparation_steps("small-music"), new_cancel_flag());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // These bytes are both what the catalogue pins by default and what a successful run must leave
    // in the stage.
    for (const std::string& name : kPrepared) prepared_[name] = read_all(scratch / name);
  }

  // A stage folder holding the downloaded files, as an installation leaves them.
  fs::path make_stage(const std::string& name) const {
    const fs::path stage = test_temp_dir(name);
    for (const std::string& file : kDownloads) fs::copy_file(sources_ / file, stage / file);
    return stage;
  }

  // The catalogue file of the run; `prepared_pin` may change the pins of the prepared files.
  std::vector<std::string> catalogue_env(const std::function<void(const std::string&, std::string&)>& prepared_pin =
                                             [](const std::string&, std::string&) {}) const {
    Catalogue catalogue;
    // Download pins are made from the actual source bytes, so an untouched stage verifies and a
    // changed byte does not.
    for (const std::string& file : kDownloads)
      catalogue.download_lists[size_t(ModelKind::SmallMusic)].push_back(pin_of(file, read_all(sources_ / file)));
    // The runtime entries are pinned from fixed text; no stage holds these files.
    std::string entries = descriptor_entry("runtime/onnxruntime.dll", "the Windows runtime", false) +
                          descriptor_entry("runtime/DirectML.dll", "the Windows DirectML", false);
    for (const char* file : {"tokenizer.json", "t5.onnx"})
      entries += descriptor_entry(std::string("models/") + file, read_all(sources_ / file), false);
    for (const std::string& file : kPrepared) {
      // A copy, so the callback alters only the pin written into the catalogue while prepared_
      // keeps the real bytes.
      std::string bytes = prepared_.at(file);
      prepared_pin(file, bytes);
      entries += descriptor_entry("models/" + file, bytes, file == kPrepared.back());
    }
    catalogue.descriptors[size_t(ModelKind::SmallMusic)] = descriptor_with(entries);
    // The Medium descriptor is built from no entries.
    catalogue.descriptors[size_t(ModelKind::Medium)] = descriptor_with("");
    const fs::path path = test_temp_dir("catalogue") / "catalogue.json";
    std::vector<std::string> env = {write_catalogue_file(catalogue, path)};
    let_file_times_settle();
    return env;
  }

  static ProcessResult serve(const std::vector<std::string>& env, const std::string& commands) {
    ProcessOptions options;
    options.env = env;
    // "start\n" goes ahead of the commands, and kReady is expected as the first output line before
    // any event.
    return run_process(TAMBERLIN_TEST_ENGINE_EXE, {"--bundle", "/tmp", "--serve"}, "start\n" + commands, options);
  }

  static std::string prepare_line(const fs::path& stage) {
    return R"({"command":"prepare_model","stage":")" + stage.string() + R"(","model":"small-music"})" "\n";
  }
  static std::string prepared_event(const fs::path& stage) {
    return R"({"event":"model_prepared","stage":")" + stage.string() + R"(","model":"small-music"})" "\n";
  }
  static std::string failed_event(const std::string& message) {
    return R"({"event":"model_preparation_failed","message":")" + message + "\"}\n";
  }

  fs::path sources_;
  std::map<std::string, std::string> prepared_;
};

TEST_F(PreparedModels, ServicePreparesRefusesATamperedSourceAndGoesOn) {
  const fs::path stage = make_stage("stage");
  const fs::path tampered = make_stage("tampered");
  std::string dit = read_all(tampered / "source-dit.onnx");
  // Flipping bits of the last byte keeps the file size, so the check fails on the digest rather
  // than on the size.
  dit.back() ^= 0x5a;
  write_file(tampered / "source-dit.onnx", dit);
  // Good stage, tampered stage, then the good stage again: the third event shows the service keeps
  // working after a failed command and can prepare a stage twice.
  const std::string input = prepare_line(stage) + prepare_line(tampered) + prepare_line(stage) +
                            "{\"command\":\"release\"}\n";
  ProcessResult r = serve(catalogue_env(), input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // fs::canonical needs the file to exist; the message carries the resolved path of the tampered
  // source.
  const std::string mismatch = "Asset SHA-256 mismatch: " + fs::canonical(tampered / "source-dit.onnx").string();
  EXPECT_EQ(r.out, kReady + prepared_event(stage) + failed_event(mismatch) + prepared_event(stage) +
                       "{\"event\":\"released\"}\n");

  // The second run over an already prepared stage replaced the files with the same bytes.
  for (const std::string& file : kPrepared) EXPECT_EQ(read_all(stage / file), prepared_.at(file)) << file;
  // The tampered source failed before anything was created.
  std::vector<std::string> names;
  // After the failure the tampered stage must hold exactly the downloaded files, no prepared or
  // partial output.
  for (const auto& entry : fs::directory_iterator(tampered)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kDownloads;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(PreparedModels, WrongPreparedPinsFailWithTheVerifiersText) {
  struct Case {
    std::string file;
    bool size;  // pin one byte more, else the same size with one byte changed
    std::string message;
  };
  const Case cases[] = {
      {"dit.onnx", false, "Asset SHA-256 mismatch: "},
      {"dit.onnx.data", false, "Asset SHA-256 mismatch: "},
      {"decoder.onnx", true, "Asset size mismatch: "},
  };
  // Each case uses its own stage and catalogue, so only one prepared pin is wrong per run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path stage = make_stage("wrong-" + c.file);
    const auto env = catalogue_env([&](const std::string& file, std::string& bytes) {
      if (file != c.file) return;
      if (c.size) {
        // One extra byte makes the pinned size larger than the real file, so the size check
        // reports the mismatch.
        bytes.push_back('\0');
      } else {
        // Same length, middle byte changed: for example a 10-byte file has byte 5 altered, so only
        // the digest differs.
        bytes[bytes.size() / 2] ^= 1;
      }
    });
    ProcessResult r = serve(env, prepare_line(stage) + "{\"command\":\"release\"}\n");
    EXPECT_EQ(r.status, 0);
    // fs::canonical throws when the path is missing, so each case also requires the prepared file
    // to be present in the stage when the pin check fails.
    EXPECT_EQ(r.out, kReady + failed_event(c.message + fs::canonical(stage / c.file).string()) +
                         "{\"event\":\"released\"}\n");
  }
}

}  // namespace
}  // namespace tamberlin::testing
