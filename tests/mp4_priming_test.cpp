// The encoder priming read from MP4 edit lists: hand-built boxes for every branch, and the
// file that ffmpeg's AAC encoder writes.
#include "engine/track/mp4_priming.h"

#include <gtest/gtest.h>

#include "tests/support/audio_fixture.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/temp_dir.h"

namespace tamberlin {
namespace {

using testing::Bytes;
using testing::concat;
using testing::moov_body;
using testing::mp4_box;
using testing::sound_trak;
using testing::SoundTrack;
using testing::test_temp_dir;
using testing::write_file;

// The tests expect this one message for every malformed input below, whether in an edit list, a
// box listing or a file walk.
constexpr const char* kInvalid = "Invalid AAC edit timeline";

// Starts from a default SoundTrack and applies one change, so each case differs from the plain AAC
// track only in the fields its lambda sets.
SoundTrack with(auto change) {
  SoundTrack track;
  change(track);
  return track;
}

// The priming found, or the timeline refused when the case expects none.
void expect_priming(const Result<uint64_t>& priming, std::optional<uint64_t> expected, const char* label) {
  if (expected) {
    // The error text is streamed only when the check fails, and it shows which check refused the
    // input.
    ASSERT_TRUE(priming.has_value()) << label << ": " << priming.error().to_string();
    EXPECT_EQ(*priming, *expected) << label;
  } else {
    // Without an expected value the read must fail, and with the shared message rather than some
    // other error.
    ASSERT_FALSE(priming.has_value()) << label;
    EXPECT_EQ(priming.error().to_string(), kInvalid) << label;
  }
}

// A priming of 0 marks a timeline that is accepted but gives no priming, which differs from a
// refusal.
struct EditCase {
  const char* label;
  Bytes moov;
  uint32_t rate;
  std::optional<uint64_t> priming;  // none: the edit list is refused
};

TEST(Mp4Priming, EditListOfTheFirstSoundTrack) {
  // A video trak with its own media time: placed before the sound track it is passed over, and on
  // its own it gives 0.
  const Bytes video = sound_trak(with([](SoundTrack& t) { t.handler = "vide"; t.media_time = 999; }));
  // The expected values fit the default track reading as 2112 at timescale 44100, scaled by output
  // rate over timescale and rounded to nearest: at rate 48000, 2112 × 48000 / 44100 ≈ 2298.8 gives
  // 2299, and a 48000 timescale read at 44100 gives ≈ 1940.4, so 1940.
  const std::vector<EditCase> cases = {
      {"one edit", moov_body({sound_trak({})}), 44100, 2112},
      {"another output rate", moov_body({sound_trak({})}), 48000, 2299},
      {"version 1", moov_body({sound_trak(with([](SoundTrack& t) { t.elst_version = 1; }))}), 44100, 2112},
      {"media header version 1", moov_body({sound_trak(with([](SoundTrack& t) { t.mdhd_version = 1; }))}), 44100,
       2112},
      {"other timescale", moov_body({sound_trak(with([](SoundTrack& t) { t.timescale = 48000; }))}), 44100, 1940},
      {"video track first", moov_body({video, sound_trak({})}), 44100, 2112},
      {"two entries", moov_body({sound_trak(with([](SoundTrack& t) { t.entries = 2; }))}), 44100, 0},
      {"no entries", moov_body({sound_trak(with([](SoundTrack& t) { t.entries = 0; }))}), 44100, 0},
      {"empty edit", moov_body({sound_trak(with([](SoundTrack& t) { t.media_time = -1; }))}), 44100, 0},
      {"media time 0", moov_body({sound_trak(with([](SoundTrack& t) { t.media_time = 0; }))}), 44100, 0},
      {"double speed", moov_body({sound_trak(with([](SoundTrack& t) { t.media_rate = 0x00020000; }))}), 44100, 0},
      {"edit list version 2", moov_body({sound_trak(with([](SoundTrack& t) { t.elst_version = 2; }))}), 44100, 0},
      {"Opus sample entry", moov_body({sound_trak(with([](SoundTrack& t) { t.sample_entry = "Opus"; }))}), 44100, 0},
      {"no edit list", moov_body({sound_trak(with([](SoundTrack& t) { t.edit_list = false; }))}), 44100, 0},
      {"no sound track", moov_body({video}), 44100, 0},
      {"only the first sound track counts",
       moov_body({sound_trak(with([](SoundTrack& t) { t.sample_entry = "Opus"; })), sound_trak({})}), 44100, 0},
      {"no media header", moov_body({sound_trak(with([](SoundTrack& t) { t.mdhd_version.reset(); }))}), 44100,
       std::nullopt},
      {"media header version 2", moov_body({sound_trak(with([](SoundTrack& t) { t.mdhd_version = 2; }))}), 44100,
       std::nullopt},
      {"timescale 0", moov_body({sound_trak(with([](SoundTrack& t) { t.timescale = 0; }))}), 44100, std::nullopt},
      {"edit list under 8 bytes", moov_body({sound_trak(with([](SoundTrack& t) { t.elst_size = 7; }))}), 44100,
       std::nullopt},
      {"entry cut before the media time",
       moov_body({sound_trak(with([](SoundTrack& t) { t.elst_size = 15; }))}), 44100, std::nullopt},
      {"entry cut before the media rate",
       moov_body({sound_trak(with([](SoundTrack& t) { t.elst_size = 19; }))}), 44100, std::nullopt},
      {"version 1 entry cut", moov_body({sound_trak(with([](SoundTrack& t) { t.elst_version = 1; t.elst_size = 23; }))}),
       44100, std::nullopt},
      {"frames overflow",
       moov_body({sound_trak(with([](SoundTrack& t) { t.elst_version = 1; t.media_time = int64_t(1) << 60; }))}),
       44100, std::nullopt},
      {"broken track body", moov_body({mp4_box("trak", Bytes{0, 0, 0, 4, 'm', 'd', 'i', 'a'})}), 44100,
       std::nullopt},
  };
  // Cases that only make the edit list not apply expect 0: two or no entries, an empty edit, media
  // time 0, a media rate other than 1.0 in 16.16 fixed point, an Opus entry, no edit list, or no
  // sound track. Only the first sound track is read, so an Opus track first hides a valid AAC one
  // after it.
  for (const EditCase& c : cases) {
    // The cut sizes 7, 15, 19 and 23 stop short of the 8 bytes of version, flags and count, of the
    // version 0 media time at 16, of its media rate at 20, and of the version 1 media time at 24.
    // The overflow case is 2^60 × 44100, which is beyond 64 bits.
    Result<uint64_t> priming = find_aac_edit_priming(c.moov, c.rate);
    expect_priming(priming, c.priming, c.label);
  }
}

TEST(Mp4Priming, BoxListingTakesSizesAsWritten) {
  const Bytes body = {1, 2, 3};
  // A size of 0 takes the rest of the range; a size of 1 reads a 64-bit size.
  Bytes open_ended = concat({mp4_box("free", body), Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 9, 9}});
  // The open-ended mdat gets the two bytes left after its 8-byte header.
  auto boxes = list_mp4_boxes(open_ended);
  ASSERT_TRUE(boxes.has_value());
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[1].type_name(), "mdat");
  EXPECT_EQ((*boxes)[1].body.size(), 2u);
  // In the large-size form the extra size bytes count as header, so the body is still the 3 bytes
  // given.
  auto large = list_mp4_boxes(mp4_box("moov", body, true));
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ((*large)[0].body.size(), 3u);
  // The found box is a view into the bytes searched: they must outlive it.
  const Bytes with_moov = concat({mp4_box("free", body), mp4_box("moov", Bytes{7})});
  auto found = find_mp4_box(with_moov, "moov");
  // The outer result reports a malformed range, the inner optional whether the box is there.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((**found)[0], 7);
  const Bytes without_moov = mp4_box("free", body);
  auto missing = find_mp4_box(without_moov, "moov");
  ASSERT_TRUE(missing.has_value());
  // A range without moov is not an error, only an empty find.
  EXPECT_FALSE(missing->has_value());

  // Sizes 4 and 8 fall below the 8-byte and 16-byte headers, 9 runs past an 8-byte range, 3
  // trailing bytes cannot hold a header, and a size of 1 in a 10-byte range leaves no room for the
  // 64-bit size.
  const std::vector<std::pair<const char*, Bytes>> broken = {
      {"size below the header", Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}},
      {"size past the range", Bytes{0, 0, 0, 9, 'f', 'r', 'e', 'e'}},
      {"trailing bytes", concat({mp4_box("free", body), Bytes{0, 0, 0}})},
      {"large size without room", Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0}},
      {"large size below the header", Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 8}},
  };
  for (const auto& [label, bytes] : broken) {
    auto listed = list_mp4_boxes(bytes);
    ASSERT_FALSE(listed.has_value()) << label;
    EXPECT_EQ(listed.error().to_string(), kInvalid) << label;
  }
  // At most 10,000 boxes in one range.
  const Bytes empty_box = mp4_box("free", {});
  Bytes many;
  for (int i = 0; i < 10000; ++i) many.insert(many.end(), empty_box.begin(), empty_box.end());
  EXPECT_TRUE(list_mp4_boxes(many).has_value());
  many.insert(many.end(), empty_box.begin(), empty_box.end());
  // The 10,001st box is refused even though the bytes are well formed.
  EXPECT_FALSE(list_mp4_boxes(many).has_value());
}

struct FileCase {
  const char* label;
  Bytes bytes;
  std::optional<uint64_t> priming;
};

TEST(Mp4Priming, FilesAreWalkedBoxHeaderByBoxHeader) {
  const Bytes moov = mp4_box("moov", moov_body({sound_trak({})}));
  const Bytes empty_box = mp4_box("free", {});
  Bytes free_boxes_then_moov, ten_thousand_free;
  // 9,999 empty free boxes, so the moov added below is the 10,000th box.
  for (int i = 0; i < 9999; ++i) free_boxes_then_moov.insert(free_boxes_then_moov.end(), empty_box.begin(), empty_box.end());
  // One more free box instead of the moov gives 10,000 boxes with none of them a moov.
  ten_thousand_free = concat({free_boxes_then_moov, mp4_box("free", {})});
  free_boxes_then_moov = concat({std::move(free_boxes_then_moov), moov});
  // A "moov" body at the limit holds one big "free" box and no track.
  const Bytes moov_at_limit = mp4_box("moov", mp4_box("free", Bytes(8388608 - 8, 0)));
  const Bytes moov_over_limit = mp4_box("moov", mp4_box("free", Bytes(8388609 - 8, 0)));

  // Inputs that are not MP4 give 0, as do files with no moov or one ending in an open-ended mdat.
  // Walking 10,000 boxes without finding moov, a bad box size, stray bytes after a box, an
  // oversized moov, or a broken edit list inside moov are refused.
  const std::vector<FileCase> cases = {
      {"empty file", {}, 0},
      {"seven bytes", Bytes(7, 0), 0},
      {"a WAVE file", concat({Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, Bytes(40, 0)}), 0},
      {"an MP3 file", Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64}, 0},
      {"moov after other boxes", testing::mp4_file({sound_trak({})}), 2112},
      {"large-size moov", concat({mp4_box("ftyp", Bytes(8, 0)), mp4_box("moov", moov_body({sound_trak({})}), true)}),
       2112},
      {"no moov", concat({mp4_box("ftyp", Bytes(8, 0)), mp4_box("mdat", Bytes(20, 0))}), 0},
      {"box of size 0 runs to the end", concat({mp4_box("ftyp", Bytes(8, 0)), Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't'},
                                                Bytes(30, 1)}),
       0},
      {"moov as the 10,000th box", free_boxes_then_moov, 2112},
      {"10,000 boxes without moov", ten_thousand_free, std::nullopt},
      {"box of size 4", concat({mp4_box("ftyp", Bytes(8, 0)), Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}}), std::nullopt},
      {"box past the end", concat({mp4_box("ftyp", Bytes(8, 0)), Bytes{0, 0, 1, 0, 'f', 'r', 'e', 'e'}}),
       std::nullopt},
      {"stray bytes at the end", concat({mp4_box("ftyp", Bytes(8, 0)), Bytes(5, 0)}), std::nullopt},
      {"moov body at the limit", concat({mp4_box("ftyp", Bytes(8, 0)), moov_at_limit}), 0},
      {"moov body over the limit", concat({mp4_box("ftyp", Bytes(8, 0)), moov_over_limit}), std::nullopt},
      {"broken edit list", testing::mp4_file({sound_trak(with([](SoundTrack& t) { t.mdhd_version.reset(); }))}),
       std::nullopt},
  };
  for (const FileCase& c : cases) {
    const auto path = test_temp_dir() / "file.m4a";
    write_file(path, c.bytes);
    Result<uint64_t> priming = read_aac_priming(path, 44100);
    expect_priming(priming, c.priming, c.label);
  }
}

TEST(Mp4Priming, FileErrorsAreTheSystemsOwn) {
  auto missing = read_aac_priming(test_temp_dir() / "missing.m4a", 44100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
  // A 64-bit size that the file ends in the middle of.
  const auto path = test_temp_dir() / "cut.m4a";
  // The file ends inside the 64-bit size. That fails as a read, not with kInvalid, unlike the same
  // bytes handed to list_mp4_boxes in memory.
  write_file(path, concat({mp4_box("ftyp", Bytes(8, 0)), Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0}}));
  auto cut = read_aac_priming(path, 44100);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().to_string(), kInvalid);
}

TEST(Mp4Priming, TheAacEncodersEditListIsFound) {
  // ffmpeg's AAC encoder starts the edit at media time 1024 in a timescale of the sample rate.
  for (uint32_t rate : {44100u, 48000u}) {
    // ffmpeg encodes a test signal at this rate with its aac codec, so the edit list comes from
    // the encoder itself.
    const auto path = testing::encode_test_signal(test_temp_dir() / ("aac" + std::to_string(rate) + ".m4a"), 0.5,
                                                  rate, 2, {"-c:a", "aac"});
    auto priming = read_aac_priming(path, rate);
    ASSERT_TRUE(priming.has_value()) << priming.error().to_string();
    EXPECT_EQ(*priming, 1024u) << rate;
    // Read at another output rate, the same time in that rate's frames.
    auto doubled = read_aac_priming(path, 2 * rate);
    ASSERT_TRUE(doubled.has_value());
    EXPECT_EQ(*doubled, 2048u);
  }
}

}  // namespace
}  // namespace tamberlin
