// The decode control over a scripted media layer: the seek-window plan, a source with AAC
// priming whose decoded values are known, and a failure after the first files were written,
// which keeps them.
#include "engine/controls/decode_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/control_fixture.h"
#include "tests/support/files.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/scripted_media.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::FakeMedia;
using testing::folder_names;
using testing::read_f32;

TEST(DecodeControlPlan, SeekWindowsLieBackToBackThenSpread) {
  struct Case {
    uint64_t frames;
    uint32_t rate;
    std::vector<uint64_t> starts;
  } cases[] = {
      {0, 44100, {0}},
      {441000, 44100, {0}},                                      // exactly 10 s
      {441001, 44100, {0, 441000}},
      {1102500, 44100, {0, 441000, 882000}},                     // 25 s
      {2205000, 44100, {0, 441000, 882000, 1323000, 1764000}},   // exactly 50 s
      {2205001, 44100, {0, 441000, 882001, 1323001, 1764001}},   // 882000.5 rounds up
      {2880000, 48000, {0, 600000, 1200000, 1800000, 2400000}},  // 60 s
      {7938000, 44100, {0, 1874250, 3748500, 5622750, 7497000}},  // 180 s
  };
  for (const Case& c : cases) {
    const SeekWindowPlan plan = plan_seek_windows(c.frames, c.rate);
    EXPECT_EQ(plan.window_frames, 10u * c.rate) << c.frames;
    EXPECT_EQ(plan.starts, c.starts) << c.frames;
  }
}

// 2 s at 44.1 kHz whose sound track starts with 2112 frames of priming.
fs::path primed_file(const fs::path& folder) {
  const fs::path path = folder / "primed.m4a";
  testing::write_file(path, testing::mp4_file({testing::sound_trak({})}));
  return path;
}

TEST(DecodeControlSource, ThePrimingIsTrimmedFromEveryDecode) {
  const fs::path root = testing::test_temp_dir();
  FakeMedia media;  // stereo 44.1 kHz, 2 s after 2112 priming frames; frame f, channel c is f + c / 4
  const fs::path out = root / "out";
  ASSERT_TRUE(run_decode_control(primed_file(root), out, media));

  auto receipt = json::parse(testing::read_file_bytes(out / "decode-receipt.json"));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->find("priming_frames")->text(), "2112");
  EXPECT_EQ(receipt->find("frames")->text(), "88200");
  EXPECT_EQ(receipt->find("duration")->text(), "2.0");
  EXPECT_EQ(json::to_compact(*receipt->find("starts")), "[0]");
  const std::vector<float> continuous = read_f32(out / "continuous.f32");
  ASSERT_EQ(continuous.size(), 2u * 88200);
  for (size_t f = 0; f < 88200; ++f)
    for (uint32_t c = 0; c < 2; ++c)
      ASSERT_EQ(continuous[2 * f + c], testing::scripted_value(int64_t(f + 2112), c)) << f;
  EXPECT_EQ(read_f32(out / "raw-first-8192.f32"), std::vector<float>(continuous.begin(), continuous.begin() + 16384));
  EXPECT_EQ(read_f32(out / "source-window-0.f32"), continuous);
  // The first channel resampled to 16 kHz takes 32000 of the 160000 values; the rest is zeros.
  const std::vector<float> converted = read_f32(out / "converted-window-0.f32");
  ASSERT_EQ(converted.size(), 160000u);
  EXPECT_NE(converted[31999], 0.0f);
  for (size_t i = 32000; i < converted.size(); ++i) ASSERT_EQ(converted[i], 0.0f) << i;

  auto trace = json::parse(testing::read_file_bytes(out / "continuous-packets.json"));
  ASSERT_TRUE(trace.has_value());
  const json::Value& first = trace->find("packets")->items().front();
  EXPECT_EQ(json::to_compact(first),
            "{\"timestamp_ticks\":0,\"frame_start\":-2112,\"raw_frame_start\":0,\"priming_frames\":2112,"
            "\"frames\":1024,\"buffer_bytes\":8192,\"flags\":0,\"kept_start\":0,\"kept_frames\":0}");
  const json::Value& window = receipt->find("windows")->items().front();
  EXPECT_EQ(window.find("seek_vs_continuous_relative_l2")->text(), "0.0");
  EXPECT_EQ(window.find("packet_count")->text(), std::to_string(trace->find("packets")->items().size()));
}

TEST(DecodeControlSource, AFailureAfterTheFirstFilesKeepsThemAndRefusesASecondRun) {
  const fs::path root = testing::test_temp_dir();
  FakeMedia media;
  // The continuous decode takes 89 packets and the end of the stream; the window decode's
  // tenth packet carries a NaN.
  media.tamper = [](uint64_t read, platform::MediaRead& r) {
    if (read == 100 && r.buffer) {
      const float nan = std::numeric_limits<float>::quiet_NaN();
      std::memcpy(r.buffer->data() + 4, &nan, 4);
    }
  };
  const fs::path out = root / "new" / "out";
  const fs::path source = primed_file(root);
  ::testing::internal::CaptureStdout();
  auto run = run_decode_control(source, out, media);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "Non-finite source audio");
  // It failed in the window, after the continuous decode's three files.
  EXPECT_EQ(printed,
            "{\"event\":\"decode\",\"phase\":\"continuous\",\"frames\":88200}\n"
            "{\"event\":\"decode\",\"phase\":\"seek\",\"window\":0,\"start\":0}\n");
  // The continuous decode's files stay as written, and nothing of the failed window.
  EXPECT_EQ(folder_names(out),
            (std::vector<std::string>{"continuous-packets.json", "continuous.f32", "raw-first-8192.f32"}));
  const std::vector<float> continuous = read_f32(out / "continuous.f32");
  ASSERT_EQ(continuous.size(), 2u * 88200);
  EXPECT_EQ(continuous[2 * 100 + 1], testing::scripted_value(100 + 2112, 1));
  EXPECT_EQ(read_f32(out / "raw-first-8192.f32"), std::vector<float>(continuous.begin(), continuous.begin() + 16384));

  // The folder now refuses another run, which leaves it as it was.
  FakeMedia clean;
  auto again = run_decode_control(source, out, clean);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Use a new empty decode folder");
  EXPECT_EQ(folder_names(out),
            (std::vector<std::string>{"continuous-packets.json", "continuous.f32", "raw-first-8192.f32"}));
  EXPECT_EQ(read_f32(out / "continuous.f32"), continuous);
}

}  // namespace
}  // namespace tamberlin
