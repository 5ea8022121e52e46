// The engine starts without FFmpeg: no FFmpeg library is linked into it, and the audio
// decoding module beside it is loaded by the first job that decodes a user's file. A copy of
// the engine without the module beside it fails that job with the loader's reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/control_run.h"
#include "tests/support/control_fixture.h"
#include "tests/support/temp_dir.h"

namespace tamberlin::testing {
namespace {

namespace fs = std::filesystem;

TEST(FfmpegModule, OnlyTheModuleLinksFfmpeg) {
  const ProcessResult engine = run_process("/usr/bin/ldd", {TAMBERLIN_ENGINE_EXE}, "");
  ASSERT_EQ(engine.status, 0) << engine.err;
  const fs::path module = fs::path(TAMBERLIN_ENGINE_EXE).parent_path() / "libtamberlin_ffmpeg.so";
  const ProcessResult decoders = run_process("/usr/bin/ldd", {module.string()}, "");
  ASSERT_EQ(decoders.status, 0) << decoders.err;
  EXPECT_NE(decoders.out.find("libavcodec.so"), std::string::npos) << decoders.out;
  for (const char* library : {"libavcodec", "libavformat", "libavutil", "libavfilter", "libavdevice",
                              "libswresample", "libswscale", "libpostproc"}) {
    EXPECT_EQ(engine.out.find(library), std::string::npos) << library << " in\n" << engine.out;
  }
}

TEST(FfmpegModule, AMissingModuleFailsTheDecodeWithTheLoadersReason) {
  const ControlsFixture fixture = make_controls_fixture(test_temp_dir("controls"));
  // The test engine alone in a folder of its own (named as the system names its executable).
  const fs::path alone = fs::canonical(test_temp_dir("alone"));
  const fs::path engine = alone / "tamberlin_engine_testcat";
  fs::copy_file(TAMBERLIN_TEST_ENGINE_EXE, engine);
  const fs::path out = alone / "decode";
  ProcessOptions options;
  options.env = {fixture.catalogue_env};
  const ProcessResult r =
      run_process(engine.string(),
                  {"--bundle", fixture.bundle, "--decode-control", control_fixture("decode/stereo.wav").string(),
                   out.string()},
                  "start\n", options);
  EXPECT_EQ(r.status, 1);
  const std::string missing = (alone / "libtamberlin_ffmpeg.so").string();
  EXPECT_EQ(r.err, "Cannot load the audio decoding module " + missing + ": " + missing +
                       ": cannot open shared object file: No such file or directory\n");
  // The control made its output folder before it decoded; nothing was written into it.
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));

  // With the module put beside it, the same copy decodes into that empty folder.
  fs::copy_file(fs::path(TAMBERLIN_TEST_ENGINE_EXE).parent_path() / "libtamberlin_ffmpeg.so",
                alone / "libtamberlin_ffmpeg.so");
  const ProcessResult decoded =
      run_process(engine.string(),
                  {"--bundle", fixture.bundle, "--decode-control", control_fixture("decode/stereo.wav").string(),
                   out.string()},
                  "start\n", options);
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_TRUE(fs::exists(out / "decode-receipt.json"));
  remove_test_temp_dir_if_passed();
}

}  // namespace
}  // namespace tamberlin::testing
