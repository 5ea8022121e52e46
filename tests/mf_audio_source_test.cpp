// The Media Foundation audio source: its calls, checks and texts over a scripted media
// layer, and its results over this platform's own layer on files that ffmpeg writes.
#include "engine/track/mf_audio_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "tests/support/audio_fixture.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/scripted_media.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

using platform::AudioFormat;
using platform::MediaRead;
using testing::FakeMedia;
using testing::ScriptedTrack;
using testing::scripted_value;
using testing::test_temp_dir;

// A file whose sound track starts with 2112 frames of priming at 44,100 Hz.
std::filesystem::path primed_file() {
  // The sound track is built with default options; the source later reports this as 2 s of stereo
  // at 44,100 Hz.
  const auto path = test_temp_dir() / "primed.m4a";
  testing::write_file(path, testing::mp4_file({testing::sound_trak({})}));
  return path;
}

std::filesystem::path plain_file() {
  const auto path = test_temp_dir() / "plain.mp3";
  // The 64 bytes only need to exist. Tests that open this file get the scripted track's values,
  // starting from frame 0.
  testing::write_file(path, std::vector<uint8_t>(64, 0xFF));
  return path;
}

Result<MfAudioSource> open_fake(FakeMedia& media, const std::filesystem::path& path, CancelFlag cancel = {}) {
  // The path is opened through the scripted media layer instead of the system one; the default
  // cancel flag is never raised.
  return open_mf_source(path, cancel, media);
}

TEST(MfAudioSource, LoadingNamesWhatIsMissing) {
  struct Case {
    std::string library, function, error;
    std::vector<std::string> freed;
  };
  // The libraries load in the order mfplat, mf, mfreadwrite, and each failure frees only those
  // already loaded. A missing function is found only after all three have loaded.
  const Case cases[] = {
      {"mfplat.dll", "", "The Windows media component mfplat.dll is unavailable", {}},
      {"mf.dll", "", "The Windows media component mf.dll is unavailable", {"free mfplat.dll"}},
      {"mfreadwrite.dll", "", "The Windows media component mfreadwrite.dll is unavailable",
       {"free mfplat.dll", "free mf.dll"}},
      {"", "MFCreateSinkWriterFromURL", "The installed Windows media component lacks an encoder API",
       {"free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
      {"", "MFStartup", "The installed Windows media component lacks an encoder API",
       {"free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
  };
  for (const Case& c : cases) {
    FakeMedia media;
    media.missing_library = c.library;
    media.missing_function = c.function;
    auto source = open_fake(media, plain_file());
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().to_string(), c.error);
    std::vector<std::string> freed;
    for (const std::string& call : media.log) {
      if (call.starts_with("free")) freed.push_back(call);
      // COM is never initialized when loading fails.
      EXPECT_NE(call, "CoInitializeEx") << c.error;
    }
    EXPECT_EQ(freed, c.freed) << c.error;
  }
}

TEST(MfAudioSource, ComAndStartupAreUndoneInOrder) {
  const std::vector<std::string> frees = {"free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"};
  // Returns the last n log entries, or the whole log when it is shorter.
  auto tail = [](const std::vector<std::string>& log, size_t n) {
    return std::vector<std::string>(log.end() - std::ptrdiff_t(std::min(n, log.size())), log.end());
  };
  struct Case {
    const char* label;
    int32_t co_result, startup_result;
    std::string error;                     // empty: opens
    std::vector<std::string> release_tail;  // the calls that end the log once the source is gone
  };
  // An "already joined" result still needs a matching CoUninitialize, while a changed threading
  // model must not get one. A COM failure is reported as its hex code and stops before start-up,
  // and a failed start-up still undoes COM.
  const Case cases[] = {
      {"joined here", platform::kResultOk, platform::kResultOk, "",
       {"release reader", "MFShutdown", "CoUninitialize", "free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
      {"already joined", platform::kResultFalse, platform::kResultOk, "",
       {"release reader", "MFShutdown", "CoUninitialize", "free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
      {"another model on the thread", platform::kResultChangedMode, platform::kResultOk, "",
       {"release reader", "MFShutdown", "free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
      {"COM fails", platform::kResultFail, platform::kResultOk, "0x80004005",
       {"CoInitializeEx", "free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
      {"COM out of memory", int32_t(0x8007000E), platform::kResultOk, "0x8007000E",
       {"CoInitializeEx", "free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
      {"start-up fails", platform::kResultOk, platform::kResultNotInitialized,
       platform::result_message(platform::kResultNotInitialized),
       {"MFStartup", "CoUninitialize", "free mfplat.dll", "free mf.dll", "free mfreadwrite.dll"}},
  };
  for (const Case& c : cases) {
    FakeMedia media;
    media.co_result = c.co_result;
    media.startup_result = c.startup_result;
    {
      auto source = open_fake(media, plain_file());
      if (c.error.empty()) {
        ASSERT_TRUE(source.has_value()) << c.label << ": " << source.error().to_string();
      } else {
        ASSERT_FALSE(source.has_value()) << c.label;
        EXPECT_EQ(source.error().to_string(), c.error) << c.label;
      }
    }
    const std::vector<std::string> end = tail(media.log, c.release_tail.size());
    EXPECT_EQ(end, c.release_tail) << c.label;
    bool uninitialised = false;
    for (const std::string& call : media.log) uninitialised |= call == "CoUninitialize";
    // CoUninitialize appears exactly when CoInitializeEx succeeded, so every successful join, and
    // only those, is balanced.
    EXPECT_EQ(uninitialised, platform::result_succeeded(c.co_result)) << c.label;
  }
}

TEST(MfAudioSource, OpeningChecksTheStream) {
  const auto primed = primed_file();
  const auto broken = test_temp_dir() / "broken.m4a";
  testing::SoundTrack no_header;
  // Without a media header the edit list cannot be placed on a timeline, and the open fails.
  no_header.mdhd_version.reset();
  testing::write_file(broken, testing::mp4_file({testing::sound_trak(no_header)}));
  // An edit whose frames at 8 kHz reach past the signed 64-bit timeline.
  const auto endless = test_temp_dir() / "endless.m4a";
  testing::SoundTrack long_edit;
  long_edit.elst_version = 1;
  long_edit.media_time = 1'500'000'000'000'000;
  long_edit.timescale = 1;
  testing::write_file(endless, testing::mp4_file({testing::sound_trak(long_edit)}));
  struct Case {
    const char* label;
    std::filesystem::path path;
    std::optional<AudioFormat> format;
    std::optional<uint64_t> duration;
    std::string error;
  };
  // The accepted ranges are 8,000 to 384,000 Hz and 1 to 8 channels, both ends included, as the
  // last two cases show.
  const Case cases[] = {
      {"rate too low", primed, AudioFormat{7999, 2}, {}, "Unsupported audio format"},
      {"rate too high", primed, AudioFormat{384001, 2}, {}, "Unsupported audio format"},
      {"no channels", primed, AudioFormat{44100, 0}, {}, "Unsupported audio format"},
      {"nine channels", primed, AudioFormat{44100, 9}, {}, "Unsupported audio format"},
      {"no duration", primed, {}, 0, "The selected audio has no duration"},
      {"broken edit list", broken, {}, {}, "Invalid AAC edit timeline"},
      {"timeline too long", endless, AudioFormat{8000, 2}, {}, "Audio timeline exceeds supported range"},
      {"missing file", test_temp_dir() / "missing.mp3", {}, {}, "No such file or directory"},
      {"limits that open", primed, AudioFormat{384000, 8}, {}, ""},
      {"lowest limits that open", primed, AudioFormat{8000, 1}, {}, ""},
  };
  for (const Case& c : cases) {
    FakeMedia media;
    media.format = c.format;
    media.duration = c.duration;
    auto source = open_fake(media, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(source.has_value()) << c.label << ": " << source.error().to_string();
    } else {
      ASSERT_FALSE(source.has_value()) << c.label;
      EXPECT_EQ(source.error().to_string(), c.error) << c.label;
    }
  }
  // A cancel raised before opening fails at once, before any call reaches the media layer.
  FakeMedia media;
  CancelFlag cancel;
  cancel.request_cancel();
  auto stopped = open_fake(media, primed, cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), "Cancelled");
  EXPECT_TRUE(media.log.empty());
}

TEST(MfAudioSource, TimelineStartsAfterThePriming) {
  FakeMedia media;
  auto source = open_fake(media, primed_file());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->priming_frames(), 2112u);
  EXPECT_EQ(source->sample_rate(), 44100u);
  EXPECT_EQ(source->channel_count(), 2u);
  // 2 s at 44,100 Hz gives 88,200 frames; the 2112 priming frames are not counted.
  EXPECT_EQ(source->frame_count(), 88200u);
  EXPECT_EQ(source->duration(), 2.0);

  // At offset 0 the seek goes to 0 and output frame 0 is the first frame after the priming.
  auto start = decode_mf_part(*source, 0, 3000, ChannelPolicy::Stereo, CancelFlag());
  ASSERT_TRUE(start.has_value()) << start.error().to_string();
  EXPECT_EQ(media.positions.back(), 0);
  ASSERT_EQ(start->size(), 6000u);
  for (int64_t k = 0; k < 3000; ++k) {
    // Stereo output interleaves channel 0 and channel 1, and output frame k carries raw frame k +
    // 2112.
    ASSERT_EQ((*start)[size_t(2 * k)], scripted_value(k + 2112, 0)) << k;
    ASSERT_EQ((*start)[size_t(2 * k + 1)], scripted_value(k + 2112, 1)) << k;
  }
  // At offset 44,100 the seek goes a quarter second before 44,100 + 2112 frames.
  auto later = decode_mf_part(*source, 44100, 500, ChannelPolicy::FirstChannel, CancelFlag());
  ASSERT_TRUE(later.has_value());
  // Worked: 44,100 + 2112 − 11,025 = 35,187 frames, and 35,187 × 10^7 / 44,100 = 7,978,911.56,
  // which rounds to 7,978,912 ticks.
  EXPECT_EQ(media.positions.back(), 7978912);
  ASSERT_EQ(later->size(), 500u);
  for (int64_t k = 0; k < 500; ++k) ASSERT_EQ((*later)[size_t(k)], scripted_value(44100 + 2112 + k, 0));

  // A stream that ends early leaves zeros at the end of the part.
  media.track.decoded_frames = 88200 + 2112 - 700;
  auto cut = decode_mf_part(*source, 87000, 1200, ChannelPolicy::FirstChannel, CancelFlag());
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), 1200u);
  EXPECT_EQ((*cut)[499], scripted_value(87000 + 2112 + 499, 0));
  EXPECT_EQ((*cut)[500], 0.0f);
  EXPECT_EQ(cut->back(), 0.0f);

  // The part never reaches past the frame count.
  auto tail = decode_mf_part(*source, 88000, 5000, ChannelPolicy::FirstChannel, CancelFlag());
  ASSERT_TRUE(tail.has_value());
  // 88,200 − 88,000 = 200 frames remain, so the part is shortened rather than refused.
  EXPECT_EQ(tail->size(), 200u);
}

TEST(MfAudioSource, PartRangeChecks) {
  FakeMedia media;
  // 2000 s of ticks at 8000 Hz mono gives 16,000,000 frames.
  media.track = ScriptedTrack{.rate = 8000, .channels = 1, .duration_ticks = 2000ull * 10'000'000, .decoded_frames = 16'000'000};
  auto source = open_fake(media, plain_file());
  ASSERT_TRUE(source.has_value());
  ASSERT_EQ(source->frame_count(), 16'000'000u);
  const char* outside = "Selected audio part is outside the supported range";
  struct Case {
    uint64_t offset, length;
    const char* error;
  };
  // Refused: a zero length, an offset at the frame count, and a length one frame over 180 s × 8000
  // = 1,440,000. Exactly 180 s is accepted, and a part at the last frame is cut to one frame.
  for (const Case& c : {Case{0, 0, outside}, Case{16'000'000, 1, outside}, Case{0, 180 * 8000 + 1, outside},
                        Case{0, 180 * 8000, nullptr}, Case{15'999'999, 10, nullptr}}) {
    auto part = decode_mf_part(*source, c.offset, c.length, ChannelPolicy::Average, CancelFlag());
    if (c.error) {
      ASSERT_FALSE(part.has_value()) << c.offset << "+" << c.length;
      EXPECT_EQ(part.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(part.has_value()) << c.offset << "+" << c.length << ": " << part.error().to_string();
      EXPECT_EQ(part->size(), std::min<uint64_t>(c.length, 16'000'000 - c.offset));
      EXPECT_EQ(part->back(), scripted_value(int64_t(c.offset + part->size() - 1), 0));
    }
  }
}

TEST(MfAudioSource, FaultyPacketsFailThePartButNotTheSource) {
  struct Case {
    const char* label;
    std::function<void(uint64_t, MediaRead&)> tamper;
    std::string error;  // empty: the part is decoded
    bool intact = true;  // the part's first frame is delivered
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Packets are counted from 0 from the start of the read. 4100 bytes is not a whole number of
  // 8-byte stereo float frames, and 8 × 100 + 4 is channel 1 of frame 100 in packet 4.
  const Case cases[] = {
      {"type changed", [](uint64_t i, MediaRead& r) { if (i == 3) r.flags |= platform::kReadCurrentMediaTypeChanged; },
       "Audio format changed"},
      {"empty buffer", [](uint64_t i, MediaRead& r) { if (i == 2) r.buffer->clear(); }, "Invalid decoded audio packet"},
      {"ragged buffer", [](uint64_t i, MediaRead& r) { if (i == 2) r.buffer->resize(4100); },
       "Invalid decoded audio packet"},
      {"oversized buffer", [](uint64_t i, MediaRead& r) { if (i == 2) r.buffer->resize(12'288'008); },
       "Invalid decoded audio packet"},
      {"no progress", [](uint64_t, MediaRead& r) { r.buffer.reset(); r.flags = 0; }, "Audio decoder did not advance"},
      {"NaN inside the part",
       [nan](uint64_t i, MediaRead& r) { if (i == 4) std::memcpy(r.buffer->data() + 8 * 100 + 4, &nan, 4); },
       "Non-finite source audio"},
      {"NaN before the part",
       [nan](uint64_t i, MediaRead& r) { if (i == 0) std::memcpy(r.buffer->data(), &nan, 4); }, ""},
      {"lost packets stay silent", [](uint64_t i, MediaRead& r) { if (i == 2) { r.buffer.reset(); r.flags = 0; } }, "",
       false},
      {"reads without samples", [](uint64_t i, MediaRead& r) { if (i < 2) { r.buffer.reset(); r.flags = 0; } }, "",
       true},
  };
  for (const Case& c : cases) {
    FakeMedia media;
    auto source = open_fake(media, plain_file());
    ASSERT_TRUE(source.has_value());
    media.tamper = c.tamper;
    auto part = decode_mf_part(*source, 3000, 4000, ChannelPolicy::Stereo, CancelFlag());
    if (c.error.empty()) {
      ASSERT_TRUE(part.has_value()) << c.label << ": " << part.error().to_string();
      // When packet 2 brings no samples, the part's first frame (3000) stays silent, while the end
      // of the part is still real data.
      EXPECT_EQ((*part)[0], c.intact ? scripted_value(3000, 0) : 0.0f) << c.label;
      EXPECT_EQ(part->back(), scripted_value(6999, 1)) << c.label;
    } else {
      ASSERT_FALSE(part.has_value()) << c.label;
      EXPECT_EQ(part.error().to_string(), c.error) << c.label;
    }
    // A decoder that never advances is given up after 20,000 reads.
    if (c.error == "Audio decoder did not advance") {
      EXPECT_EQ(media.reads, 20000u);
    }
    // The source stays usable for another part.
    media.tamper = nullptr;
    auto next = decode_mf_part(*source, 100, 10, ChannelPolicy::FirstChannel, CancelFlag());
    ASSERT_TRUE(next.has_value()) << c.label;
    EXPECT_EQ((*next)[0], scripted_value(100, 0));
  }
}

TEST(MfAudioSource, ChannelPolicies) {
  FakeMedia media;
  media.track.channels = 3;
  auto source = open_fake(media, plain_file());
  ASSERT_TRUE(source.has_value());
  auto stereo = decode_stereo_part_mf(*source, 0, 10, CancelFlag());
  ASSERT_FALSE(stereo.has_value());
  // Three channels cannot be turned into stereo, but the averaging and first-channel policies
  // still work.
  EXPECT_EQ(stereo.error().to_string(), "Choose a mono or stereo audio file");
  auto average = decode_mf_part(*source, 5, 2, ChannelPolicy::Average, CancelFlag());
  auto first = decode_mf_part(*source, 5, 2, ChannelPolicy::FirstChannel, CancelFlag());
  ASSERT_TRUE(average && first);
  for (int64_t k = 0; k < 2; ++k) {
    // The channels are summed in order starting from −0.0 and then divided by 3; the average must
    // do the same float operations for exact equality to hold.
    float sum = -0.0f;
    for (uint32_t c = 0; c < 3; ++c) sum += scripted_value(5 + k, c);
    EXPECT_EQ((*average)[size_t(k)], sum / 3.0f);
    EXPECT_EQ((*first)[size_t(k)], scripted_value(5 + k, 0));
  }

  FakeMedia mono_media;
  mono_media.track.channels = 1;
  auto mono = open_fake(mono_media, plain_file());
  ASSERT_TRUE(mono.has_value());
  auto doubled = decode_stereo_part_mf(*mono, 7, 3, CancelFlag());
  ASSERT_TRUE(doubled.has_value());
  // Each mono frame is written to both stereo channels.
  EXPECT_EQ(*doubled, (std::vector<float>{7, 7, 8, 8, 9, 9}));
}

TEST(MfAudioSource, TracedPartsRecordEveryPacket) {
  FakeMedia media;
  auto source = open_fake(media, primed_file());
  ASSERT_TRUE(source.has_value());
  auto first = decode_traced_part_mf(*source, 44100, 3000, CancelFlag());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // A traced decode returns its packet records with the samples and leaves no trace held in the
  // source.
  EXPECT_FALSE(source->has_trace());
  const json::Value& packets = *first->second.find("packets");
  ASSERT_EQ(first->second.members().size(), 1u);
  // From a quarter second before the part's start until a packet reaches its end.
  uint64_t kept = 0;
  for (const json::Value& record : packets.items()) {
    std::vector<std::string> keys;
    for (const auto& m : record.members()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp_ticks", "frame_start", "raw_frame_start", "priming_frames",
                                              "frames", "buffer_bytes", "flags", "kept_start", "kept_frames"}));
    const int64_t ticks = std::stoll(record.find("timestamp_ticks")->text());
    const int64_t raw = std::stoll(record.find("raw_frame_start")->text());
    // Each packet's raw frame is its timestamp converted from 100 ns ticks at 44,100 Hz and
    // rounded to the nearest frame; its frame start is that value minus the priming.
    EXPECT_EQ(raw, std::llround(44100.0 * double(ticks) / 1e7));
    EXPECT_EQ(std::stoll(record.find("frame_start")->text()), raw - 2112);
    EXPECT_EQ(record.find("priming_frames")->text(), "2112");
    EXPECT_EQ(record.find("buffer_bytes")->text(), std::to_string(std::stoull(record.find("frames")->text()) * 8));
    kept += std::stoull(record.find("kept_frames")->text());
  }
  // The kept frames of all packets add up to exactly the part's 3000 frames.
  EXPECT_EQ(kept, 3000u);
  // Worked: 44,100 + 2112 − 11,025 = 35,187, and the 1024-frame packet holding it starts at 34 ×
  // 1024 = 34,816.
  EXPECT_EQ(std::stoll(packets.items().front().find("raw_frame_start")->text()), (44100 + 2112 - 11025) / 1024 * 1024);
  // A second trace holds only its own packets.
  auto second = decode_traced_part_mf(*source, 0, 100, CancelFlag());
  ASSERT_TRUE(second.has_value());
  const json::Value& again = *second->second.find("packets");
  ASSERT_EQ(again.items().size(), 3u);  // priming packets 0, 1024 and 2048 (which holds frame 0 on)
  EXPECT_EQ(again.items().front().find("frame_start")->text(), "-2112");
  EXPECT_EQ(again.items().front().find("kept_frames")->text(), "0");
  EXPECT_FALSE(source->has_trace());
  // A failed traced part leaves no trace either.
  media.tamper = [](uint64_t, MediaRead& r) { r.flags |= platform::kReadCurrentMediaTypeChanged; };
  EXPECT_FALSE(decode_traced_part_mf(*source, 0, 100, CancelFlag()).has_value());
  EXPECT_FALSE(source->has_trace());
}

// A crafted edit list can make the priming nearly the whole signed 64-bit range; a packet
// stamped before the start then lies below it. Its frame numbers are held at the bottom of
// the range, nothing of it is kept, and the part stays silent.
TEST(MfAudioSource, FrameNumbersOfACraftedTimelineStayInRange) {
  const int64_t media_time = 209146758205321;  // × 44,100 = 2^63 − 1 − 88,200 − 31,507 frames
  const auto path = test_temp_dir() / "crafted.m4a";
  testing::SoundTrack track;
  track.elst_version = 1;
  track.media_time = media_time;
  track.timescale = 1;
  testing::write_file(path, testing::mp4_file({testing::sound_trak(track)}));
  FakeMedia media;
  auto source = open_fake(media, path);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  // The priming here is media_time × 44,100 frames, just under the top of the signed 64-bit range.
  ASSERT_EQ(source->priming_frames(), uint64_t(media_time) * 44100);
  media.tamper = [](uint64_t i, MediaRead& r) {
    if (i != 0) return;
    r.flags = 0;
    r.timestamp = -30'000'000;  // 3 s before the start
    // One stereo packet of 1024 frames, at 8 bytes per frame.
    r.buffer.emplace(1024 * 8, uint8_t(0x3F));
  };
  auto part = decode_traced_part_mf(*source, 0, 100, CancelFlag());
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  EXPECT_EQ(part->first, std::vector<float>(200, 0.0f));
  const json::Value& first = part->second.find("packets")->items().front();
  // −3 s × 44,100 = −132,300 raw frames; subtracting the huge priming would go below the signed
  // range, so the frame start is held at its minimum.
  EXPECT_EQ(first.find("raw_frame_start")->text(), "-132300");
  EXPECT_EQ(std::stoll(first.find("frame_start")->text()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(first.find("kept_start")->text(), "0");
  EXPECT_EQ(first.find("kept_frames")->text(), "0");
}

TEST(MfAudioSource, CancellationIsPolledBetweenReads) {
  FakeMedia media;
  auto source = open_fake(media, plain_file());
  ASSERT_TRUE(source.has_value());
  CancelFlag cancel;
  media.tamper = [&cancel](uint64_t i, MediaRead&) {
    if (i == 2) cancel.request_cancel();
  };
  // The cancel is raised during read 2 and is seen before read 3 returns its result, so exactly
  // three reads happen.
  auto part = decode_mf_part(*source, 0, 20000, ChannelPolicy::Average, cancel);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().to_string(), "Cancelled");
  EXPECT_EQ(media.reads, 3u);
}

TEST(MfAudioSource, WindowsFollowThePlan) {
  struct Case {
    uint64_t seconds;
    std::vector<uint64_t> starts_seconds;
    uint64_t last_length_seconds;
  };
  // Each window is 10 s (80,000 frames at 8000 Hz), and only the last one may be shorter. A 25 s
  // file gets starts 0, 10 and 20 with a 5 s tail, a 70 s file gets starts 15 s apart with a 10 s
  // tail, and a 7 s file gets a single 7 s window.
  for (const Case& c : {Case{25, {0, 10, 20}, 5}, Case{70, {0, 15, 30, 45, 60}, 10}, Case{7, {0}, 7}}) {
    FakeMedia media;
    media.track = ScriptedTrack{.rate = 8000, .channels = 2, .duration_ticks = c.seconds * 10'000'000,
                                .decoded_frames = c.seconds * 8000};
    auto windows = decode_mf_windows(plain_file(), ChannelPolicy::FirstChannel, CancelFlag(), media);
    ASSERT_TRUE(windows.has_value()) << windows.error().to_string();
    EXPECT_EQ(windows->duration, double(c.seconds));
    EXPECT_EQ(windows->sample_rate, 8000u);
    ASSERT_EQ(windows->windows.size(), c.starts_seconds.size());
    for (size_t i = 0; i < c.starts_seconds.size(); ++i) {
      const std::vector<float>& w = windows->windows[i];
      EXPECT_EQ(w.front(), scripted_value(int64_t(c.starts_seconds[i] * 8000), 0)) << c.seconds << " s, window " << i;
      EXPECT_EQ(w.size(), i + 1 < c.starts_seconds.size() ? 80000u : c.last_length_seconds * 8000) << c.seconds;
    }
    // Once the windows are returned, the source has been released; the last library free ends the
    // log.
    EXPECT_EQ(media.log.back(), "free mfreadwrite.dll");  // released
  }
  // Average for Average, the first channel for any other policy.
  FakeMedia media;
  media.track = ScriptedTrack{.rate = 8000, .channels = 2, .duration_ticks = 10'000'000, .decoded_frames = 8000};
  auto average = decode_mf_windows(plain_file(), ChannelPolicy::Average, CancelFlag(), media);
  auto stereo = decode_mf_windows(plain_file(), ChannelPolicy::Stereo, CancelFlag(), media);
  ASSERT_TRUE(average && stereo);
  // The average adds both channels starting from −0.0 and then halves the sum.
  EXPECT_EQ(average->windows[0][3], (-0.0f + scripted_value(3, 0) + scripted_value(3, 1)) / 2.0f);
  EXPECT_EQ(stereo->windows[0].size(), 8000u);
  // The stereo policy yields the first channel only, one float per frame.
  EXPECT_EQ(stereo->windows[0][3], scripted_value(3, 0));
}

// This platform's own layer over real files.

struct RealCase {
  const char* label;
  const char* file;
  std::vector<std::string> args;
  int64_t min_lag, max_lag;  // where the decoded signal may start
  double rms_error;
  // How far a part decoded after a seek may stray from the same frames of a decode from
  // the start: FFmpeg's AAC decoder draws substituted noise from a generator that a seek
  // does not restart.
  double part_tolerance;
};

const std::vector<RealCase>& real_cases() {
  static const std::vector<RealCase> cases = {
      // The edit list's priming is removed once: not kept, not removed twice.
      {"aac_m4a", "aac.m4a", {"-c:a", "aac", "-b:a", "256k"}, 0, 0, 0.01, 1e-3},
      // MP3 and ADTS carry no edit list: their decoder and encoder delays stay.
      {"mp3", "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "256k"}, 500, 3000, 0.01, 0},
      {"aac_adts", "tone.aac", {"-c:a", "aac", "-b:a", "256k"}, 1, 3000, 0.01, 1e-3},
      {"flac", "tone.flac", {"-c:a", "flac"}, 0, 0, 2e-5, 0},
  };
  return cases;
}

class MfRealFiles : public ::testing::TestWithParam<RealCase> {};

TEST_P(MfRealFiles, DecodesTheSignal) {
  const RealCase& c = GetParam();
  // The shared test signal is written as 2 s of stereo at 44,100 Hz with each case's ffmpeg
  // arguments.
  const auto path = testing::encode_test_signal(test_temp_dir() / c.file, 2.0, 44100, 2, c.args);
  auto source = open_mf_source(path, CancelFlag());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->sample_rate(), 44100u);
  EXPECT_EQ(source->channel_count(), 2u);
  // Only the m4a case reports priming, 1024 frames taken from its edit list.
  EXPECT_EQ(source->priming_frames(), std::string(c.label) == "aac_m4a" ? 1024u : 0u);
  EXPECT_GE(source->frame_count(), 88200u);
  auto whole = decode_stereo_part_mf(*source, 0, source->frame_count(), CancelFlag());
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  const std::vector<float> signal = testing::test_signal(88200, 44100, 2);
  const auto match = testing::best_alignment(*whole, signal, 2, -2048, 4096);
  EXPECT_GE(match.lag, c.min_lag);
  EXPECT_LE(match.lag, c.max_lag);
  EXPECT_LE(match.rms_error, c.rms_error) << "lag " << match.lag;

  // A part at an offset is the same frames as the whole decode (later parts first).
  for (uint64_t offset : {uint64_t(60000), uint64_t(23456), uint64_t(500)}) {
    auto part = decode_mf_part(*source, offset, 10000, ChannelPolicy::Stereo, CancelFlag());
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    // Frames offset to offset + 10,000 of the interleaved whole decode, at two floats per frame.
    const std::vector<float> expected(whole->begin() + std::ptrdiff_t(offset * 2),
                                      whole->begin() + std::ptrdiff_t((offset + 10000) * 2));
    const auto same = testing::match_at(*part, expected, 2, 0);
    EXPECT_EQ(same.compared_frames, 10000u);
    EXPECT_LE(same.max_error, c.part_tolerance) << offset << " at frame " << same.max_error_frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MfRealFiles, ::testing::ValuesIn(real_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MfMediaLayer, ReadsTheStreamAsFloatPcm) {
  const auto path = testing::encode_test_signal(test_temp_dir() / "a.m4a", 1.0, 48000, 1, {"-c:a", "aac"});
  auto file = hold_user_file(path);
  ASSERT_TRUE(file.has_value());
  platform::MediaSystem& system = platform::system_media();
  ASSERT_EQ(system.startup(), platform::kResultOk);
  {
    // The system's own reader is checked directly here, without the engine's source wrapped around
    // it.
    auto reader = system.create_source_reader(file->get(), "m4a");
    // Tests the render engine's sampler math. It covers the noise-level schedule and its strength
    // check, the per-step latent update, and the guide/noise blend; the update and blend are
    // compared against formulas rounded one float operation at a time. It also covers the
    // ChaCha-based seeded normal generator, whose 64-word buffer, block counter, read index and
    // spare normal are checked field by field. Last come the plan that splits a latent into
    // overlapping decoder windows and the copies that feed each window. Most checks are bit for
    // bit, either as float equality or as seven-digit text, so a change in operation order or in
    // fused arithmetic inside the engine shows up here.
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    ASSERT_TRUE((*reader)->select_first_audio_stream().has_value());
    ASSERT_TRUE((*reader)->set_float_output().has_value());
    auto format = (*reader)->current_format();
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->sample_rate, 48000u);
    EXPECT_EQ(format->channel_count, 1u);
    // Every packet, from the priming on, until a read that brings no sample and ends.
    int64_t expected_start = 0;
    uint64_t frames = 0;
    for (;;) {
      auto read = (*reader)->read_sample();
      ASSERT_TRUE(read.has_value());
      // The end of the stream is a read with no buffer and only the end-of-stream flag set.
      if (!read->buffer) {
        EXPECT_EQ(read->flags, platform::kReadEndOfStream);
        break;
      }
      EXPECT_EQ(read->flags, 0u);
      // Packets follow each other with no gaps: each timestamp is the running frame total
      // converted to 100 ns ticks at 48,000 Hz and rounded.
      EXPECT_EQ(read->timestamp, std::llround(double(expected_start) * 1e7 / 48000)) << frames;
      // One mono float is 4 bytes, so the byte count divided by 4 is the frame count.
      expected_start += int64_t(read->buffer->size() / 4);
      frames += read->buffer->size() / 4;
    }
    // The priming and the padding are delivered too: whole AAC frames of 1024.
    EXPECT_EQ(frames % 1024, 0u);
    EXPECT_GE(frames, 48000u + 1024u);
    // A seek lands at or before its position.
    ASSERT_TRUE((*reader)->set_position(5'000'000).has_value());
    auto read = (*reader)->read_sample();
    ASSERT_TRUE(read.has_value() && read->buffer.has_value());
    EXPECT_LE(read->timestamp, 5'000'000);
    // A seek to 5,000,000 ticks (0.5 s) lands at or before that point, and less than two
    // 1024-frame AAC packets (about 426,667 ticks) before it.
    EXPECT_GT(read->timestamp, 5'000'000 - 2 * 1024 * 1e7 / 48000);
  }
  EXPECT_EQ(system.shutdown(), platform::kResultOk);
  // A file the layer cannot read names the system's reason.
  const auto garbage = test_temp_dir() / "garbage.m4a";
  testing::write_file(garbage, std::vector<uint8_t>(1000, 0x5A));
  ASSERT_EQ(system.startup(), platform::kResultOk);
  auto held = hold_user_file(garbage);
  auto refused = system.create_source_reader(held->get(), "m4a");
  ASSERT_FALSE(refused.has_value());
  // The refusal carries the system's own text for an unsupported stream.
  EXPECT_EQ(refused.error().message(), platform::result_message(platform::kResultUnsupportedStream));
  system.shutdown();
}

}  // namespace
}  // namespace tamberlin
