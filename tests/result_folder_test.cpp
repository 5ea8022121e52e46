/*
 * Tests the result folder that a job writes into. prepare_result_folder accepts only a missing or
 * empty folder and creates it with its parents. Files made through create_result_file,
 * write_result_file or write_guided_trace, or added with record_created_file, are listed in
 * created_files in creation order. An uncommitted folder deletes exactly those files, newest
 * first, when discarded or destroyed, and leaves the folder itself. commit() keeps every file. The
 * last case covers the cancellation and progress helpers that jobs share.
 */
#include "engine/guided/result_folder.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/guided/guide_store.h"
#include "support/files.h"
#include "support/guide_fixture.h"
#include "support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Views the string's own bytes without copying, so the span is valid only while s lives; a
// temporary argument such as bytes_of("{}") lasts only until the end of the full expression that
// uses it.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Sorted so comparisons do not depend on the order in which the directory iterator returns
// entries.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The names removed from a folder, in the order the removals happened.
class RemovalWatch {
 public:
  // Non-blocking, so removed() drains the queued events and returns once read fails with EAGAIN
  // instead of waiting. Only removals made after construction are seen, so the watch must be made
  // just before the action under test.
  explicit RemovalWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_DELETE), 0);
  }
  ~RemovalWatch() { ::close(fd_); }
  std::vector<std::string> removed() const {
    std::vector<std::string> names;
    // Aligned for inotify_event so the header fields can be read in place through the cast below.
    alignas(inotify_event) char buffer[4096];
    // Stops when read returns 0 or -1; with IN_NONBLOCK an empty queue gives -1, which ends the
    // drain.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The name field is NUL-padded to len bytes, and building a string from the char pointer
        // stops at the first NUL.
        names.emplace_back(event->name);
        // Each record is the fixed header followed by len bytes of padded name, so this steps to
        // the next record in the same read.
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

TEST(ResultFolder, MustStartEmptyAndIsCreatedWithItsParents) {
  const fs::path dir = testing::test_temp_dir();
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "with-file");
  testing::write_file_bytes(dir / "with-file" / "old.wav", "old");
  fs::create_directories(dir / "with-folder" / "sub");
  testing::write_file_bytes(dir / "a-file", "x");
  struct Case {
    fs::path folder;
    std::string expected;
  };
  // An empty expected string means success. A folder holding only a subfolder is refused just like
  // one holding a file. The plain-file case passes through the operating system's ENOTDIR text.
  const Case cases[] = {
      {dir / "missing" / "nested" / "job", ""},
      {dir / "empty", ""},
      {dir / "with-file", "Result folder already contains files"},
      {dir / "with-folder", "Result folder already contains files"},
      {dir / "a-file", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const Result<ResultFolder> folder = prepare_result_folder(c.folder);
    // Folds success and failure into one string comparison, so a mismatch prints the actual error
    // beside the expected one.
    EXPECT_EQ(folder ? "" : folder.error().to_string(), c.expected);
    if (folder) {
      EXPECT_EQ(folder->path(), c.folder);
      EXPECT_TRUE(folder->created_files().empty());
      EXPECT_FALSE(folder->committed());
      EXPECT_TRUE(fs::is_directory(c.folder));
    }
  }
  // The refused cases must leave existing content exactly as it was.
  EXPECT_EQ(listing(dir / "with-file"), std::vector<std::string>{"old.wav"});
  EXPECT_EQ(listing(dir / "with-folder"), std::vector<std::string>{"sub"});
  EXPECT_EQ(testing::read_file_bytes(dir / "a-file"), "x");
}

TEST(ResultFolder, UncommittedReleaseRemovesFilesNewestFirstAndKeepsTheFolder) {
  const fs::path dir = testing::test_temp_dir("job");
  {
    Result<ResultFolder> folder = prepare_result_folder(dir);
    ASSERT_TRUE(folder);
    // The guide comes from the guide writer, the rest through the folder.
    const LatentGuide guide{"0123456789abcdef", testing::fixture_latents(2), 5000, 2, 0};
    ASSERT_TRUE(store_guide(guide, dir / "guide.safetensors", "song.wav", 0, 0.5f, CancelFlag()));
    // Recording it puts the guide first in created_files, so a discard removes it last; a file
    // that is never recorded is never deleted.
    folder->record_created_file(dir / "guide.safetensors");
    // The file counts as created when it is opened, before any write, which is why result.wav sits
    // between the guide and the receipt.
    Result<platform::FileHandle> wav = create_result_file(*folder, "result.wav");
    ASSERT_TRUE(wav);
    ASSERT_TRUE(wav->write_all(bytes_of("RIFF")));
    ASSERT_TRUE(write_result_file(*folder, "receipt.json", bytes_of("{}")));
    EXPECT_EQ(folder->created_files(),
              (std::vector<fs::path>{dir / "guide.safetensors", dir / "result.wav", dir / "receipt.json"}));
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"guide.safetensors", "receipt.json", "result.wav"}));
    // Started only after every file exists, so it sees nothing but the discard's removals.
    RemovalWatch watch(dir);
    discard_result_folder(std::move(*folder));
    // Exactly the reverse of created_files: each file goes before anything created earlier.
    EXPECT_EQ(watch.removed(), (std::vector<std::string>{"receipt.json", "result.wav", "guide.safetensors"}));
  }
  // The folder was made by prepare_result_folder, yet it survives the discard, empty.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(ResultFolder, CommittedReleaseKeepsEveryFile) {
  const fs::path dir = testing::test_temp_dir("job");
  {
    Result<ResultFolder> folder = prepare_result_folder(dir);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(write_result_file(*folder, "result.wav", bytes_of("wave")));
    ASSERT_TRUE(write_result_file(*folder, "receipt.json", bytes_of("{}")));
    // Without this, leaving the scope would destroy an uncommitted folder and delete both files,
    // as the failed-job case shows.
    folder->commit();
  }
  EXPECT_EQ(testing::read_file_bytes(dir / "result.wav"), "wave");
  EXPECT_EQ(testing::read_file_bytes(dir / "receipt.json"), "{}");
}

TEST(ResultFolder, FailedJobLeavesFilesItDidNotMakeAndOverwritesNothing) {
  const fs::path dir = testing::test_temp_dir("job");
  {
    Result<ResultFolder> folder = prepare_result_folder(dir);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(write_result_file(*folder, "result.wav", bytes_of("ours")));
    // Another process puts a file into the folder while the job runs.
    testing::write_file_bytes(dir / "receipt.json", "theirs");
    // Creation is exclusive: a second write of our own file fails with EEXIST and leaves the first
    // contents and a single entry in created_files.
    const Result<void> again = write_result_file(*folder, "result.wav", bytes_of("second"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "File exists (os error 17)");
    // A file made by someone else is refused the same way, and it is not added to created_files.
    const Result<void> theirs = write_result_file(*folder, "receipt.json", bytes_of("ours too"));
    ASSERT_FALSE(theirs);
    EXPECT_EQ(folder->created_files(), std::vector<fs::path>{dir / "result.wav"});
    EXPECT_EQ(testing::read_file_bytes(dir / "result.wav"), "ours");
  }
  // Destroying the uncommitted folder removed only result.wav; the foreign file and its contents
  // survive.
  EXPECT_EQ(listing(dir), std::vector<std::string>{"receipt.json"});
  EXPECT_EQ(testing::read_file_bytes(dir / "receipt.json"), "theirs");
}

TEST(ResultFolder, NamesThatLeaveTheFolderCreateNothing) {
  const fs::path parent = testing::test_temp_dir();
  const fs::path dir = parent / "job";
  Result<ResultFolder> folder = prepare_result_folder(dir);
  ASSERT_TRUE(folder);
  fs::create_directory(dir / "sub");
  // Built with an explicit length of 8 so the embedded NUL stays in the name. The list covers
  // parent traversal, a subfolder, an absolute path, empty, dot and dot-dot.
  const std::string names[] = {"../escape.wav", "sub/inner.wav", "/tmp/absolute.wav", "", ".", "..",
                               std::string("nul\0.wav", 8)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Result<void> written = write_result_file(*folder, name, bytes_of("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "Result file name must not leave the result folder");
  }
  EXPECT_TRUE(folder->created_files().empty());
  // A refused name leaves nothing behind, neither beside the folder nor inside the subfolder.
  EXPECT_EQ(listing(parent), std::vector<std::string>{"job"});
  EXPECT_EQ(listing(dir), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST(ResultFolder, TracesAreRawLittleEndianFloatsOnlyWhenEnabledAndFinite) {
  const fs::path dir = testing::test_temp_dir("job");
  Result<ResultFolder> folder = prepare_result_folder(dir);
  ASSERT_TRUE(folder);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> values;
    bool enabled;
    std::string expected;
    bool file;
  };
  // A disabled trace succeeds without checking its values and writes no file, even with a NaN. An
  // enabled trace with a NaN or an infinity fails and leaves no file. The smallest subnormal and
  // negative zero check that the bits are kept exactly. An empty trace still makes an empty file.
  const Case cases[] = {
      {"disabled.f32", {1.0f, nan}, false, "", false},
      {"nan.f32", {1.0f, nan}, true, "Non-finite trace", false},
      {"inf.f32", {-inf}, true, "Non-finite trace", false},
      {"good.f32", {1.0f, -2.5f, 0x1p-149f, -0.0f}, true, "", true},
      {"empty.f32", {}, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> traced = write_guided_trace(*folder, c.name, c.values, c.enabled);
    EXPECT_EQ(traced ? "" : traced.error().to_string(), c.expected);
    EXPECT_EQ(fs::exists(dir / c.name), c.file);
    if (c.file) {
      std::string expected;
      for (float v : c.values) {
        // The expected bytes take each float's bits low byte first; for example 1.0f has bits
        // 0x3F800000 and becomes the bytes 00 00 80 3F.
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) expected += char((bits >> (8 * i)) & 0xFF);
      }
      EXPECT_EQ(testing::read_file_bytes(dir / c.name), expected);
    }
  }
  // Only the two traces that were written are recorded, in the order they were written; refused
  // and disabled traces add nothing.
  EXPECT_EQ(folder->created_files(), (std::vector<fs::path>{dir / "good.f32", dir / "empty.f32"}));
}

TEST(ResultFolder, JobHelpersReportCancellationAndProgress) {
  CancelFlag cancel;
  // A flag that has not been cancelled gives success.
  EXPECT_TRUE(check_job_cancelled(cancel));
  cancel.request_cancel();
  const Result<void> stopped = check_job_cancelled(cancel);
  ASSERT_FALSE(stopped);
  // A cancellation error maps to the Cancelled code with a fixed user message.
  EXPECT_EQ(track_error_in(stopped.error()), (TrackError{TrackErrorCode::Cancelled, "Cancelled."}));

  ::testing::internal::CaptureStdout();
  // The 300 does not appear in the event: completed and total both read 256.
  emit_track_progress(42, track_progress(TrackStage::Encoding, 300, 256));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"event\":\"progress\",\"request_id\":42,\"progress\":{\"stage\":\"encoding\",\"completed\":256,"
            "\"total\":256}}\n");
}

}  // namespace
}  // namespace tamberlin
