/*
 * Checks the little-endian float32 helpers and the two file functions built on them. encode_f32_le
 * and decode_f32_le convert between floats and raw bytes. write_f32_file writes such bytes into a
 * trace folder it creates, or does nothing when no folder is given. read_f32_tensor_file reads a
 * file back only when its size is exactly four bytes per expected value. Each test works in its
 * own temporary folder and compares bit patterns, so signed zeros and non-finite values are
 * checked exactly, and file system errors must arrive with the operating system's own text.
 */
#include "engine/render/tensor_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern needs a writable buffer; failure
  // aborts because no test can run without the folder.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tensor_file_test.XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Float equality fails on NaN and treats -0.0 as 0.0, so exact round trips are checked by
// comparing bit patterns instead.
std::vector<uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(TensorFile, ByteImageIsLittleEndianF32) {
  // The byte images of 1.0f and -1.0f, least significant byte first.
  const std::string one("\x00\x00\x80\x3F", 4), minus_one("\x00\x00\x80\xBF", 4);
  EXPECT_EQ(encode_f32_le(std::vector<float>{1.0f, -1.0f}), one + minus_one);
  EXPECT_EQ(decode_f32_le(one + minus_one), (std::vector<float>{1.0f, -1.0f}));
  EXPECT_TRUE(encode_f32_le({}).empty());
}

TEST(TensorFile, NoTraceFolderWritesNothing) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());  // a relative name would land here
  // With no trace folder the write reports success and creates nothing, not even in the current
  // directory.
  const auto r = write_f32_file(std::nullopt, "latent.f32", std::vector<float>{1.0f});
  fs::current_path(before);
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TensorFile, TraceWriterCreatesParentsAndKeepsEveryValue) {
  TempDir dir;
  const fs::path trace = dir.path() / "a" / "b" / "trace";
  // The raw bit pattern, the signed zero and 1e-45f, a subnormal, check that every bit survives
  // the write and the read.
  const std::vector<float> values = {1.0f, -1.0f, kInf, -kInf,
                                     std::bit_cast<float>(0x7fc00123u), -0.0f, 1e-45f};
  ASSERT_TRUE(write_f32_file(trace, "values.f32", values));
  EXPECT_EQ(read_bytes(trace / "values.f32"), encode_f32_le(values));
  const auto back = read_f32_tensor_file(trace / "values.f32", values.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(bits_of(*back), bits_of(values));

  // An existing folder is fine; an existing longer file is truncated.
  ASSERT_TRUE(write_f32_file(trace, "values.f32", std::vector<float>{2.0f}));
  EXPECT_EQ(read_bytes(trace / "values.f32"), encode_f32_le(std::vector<float>{2.0f}));
  // An empty vector still creates a zero-length file, and a count of zero reads it back as an
  // empty vector.
  ASSERT_TRUE(write_f32_file(trace, "empty.f32", {}));
  EXPECT_TRUE(fs::exists(trace / "empty.f32"));
  EXPECT_EQ(fs::file_size(trace / "empty.f32"), 0u);
  EXPECT_TRUE(read_f32_tensor_file(trace / "empty.f32", 0)->empty());
}

TEST(TensorFile, ReaderChecksTheLength) {
  TempDir dir;
  const uint64_t count = 196608;  // T5 hidden states [1, 256, 768]
  std::string image = encode_f32_le(std::vector<float>(count, 0.5f));
  struct Case { size_t bytes; uint64_t count; bool ok; };
  // The full image is 196608 * 4 = 786432 bytes. A file one byte short or long, an empty file, or
  // bytes left over for a count of zero all fail. The last two counts have byte sizes beyond 64
  // bits (max/4+1 is 2^62, whose size is exactly 2^64) and must still be refused.
  const Case cases[] = {
      {786432, count, true}, {786431, count, false}, {786433, count, false},
      {0, count, false}, {0, 0, true}, {4, 0, false}, {3, 1, false},
      {786432, std::numeric_limits<uint64_t>::max(), false},
      {786432, std::numeric_limits<uint64_t>::max() / 4 + 1, false},
  };
  // One extra byte lets substr(0, 786433) produce a file longer than the full image.
  image.push_back('\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, count " + std::to_string(c.count));
    const fs::path file = dir.path() / "cond.f32";
    write_bytes(file, image.substr(0, c.bytes));
    const auto r = read_f32_tensor_file(file, c.count);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.count);
    } else {
      // Every length failure gives the same message, whatever the direction of the difference.
      EXPECT_EQ(r.error().to_string(), "Tensor file size mismatch");
    }
  }
}

TEST(TensorFile, ReaderPassesNonFiniteValues) {
  TempDir dir;
  // The reader does no value checks: a NaN and infinities at both ends come back bit for bit.
  std::vector<float> values(196608, 0.25f);
  values[0] = std::numeric_limits<float>::quiet_NaN();
  values[1] = kInf;
  values[196607] = -kInf;
  write_bytes(dir.path() / "cond.f32", encode_f32_le(values));
  const auto r = read_f32_tensor_file(dir.path() / "cond.f32", values.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(bits_of(*r), bits_of(values));
}

TEST(TensorFile, FileSystemErrorsPassThroughUnchanged) {
  TempDir dir;
  // Errors carry the operating system's text with nothing added.
  EXPECT_EQ(read_f32_tensor_file(dir.path() / "missing.f32", 1).error().to_string(),
            "No such file or directory");
  EXPECT_EQ(read_f32_tensor_file(dir.path(), 1).error().to_string(), "Is a directory");
  write_bytes(dir.path() / "plain", "x");
  // The parent path runs through a regular file, so creating the trace folder fails; a chain of
  // size 1 shows the error is not wrapped in further context.
  const auto blocked = write_f32_file(dir.path() / "plain" / "trace", "x.f32", {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().chain().size(), 1u);
  EXPECT_EQ(blocked.error().to_string(), "Not a directory");
  // An empty file name makes the target the folder itself.
  const auto into_dir = write_f32_file(dir.path(), "", std::vector<float>{1.0f});
  EXPECT_EQ(into_dir.error().to_string(), "Is a directory");
}

}  // namespace
}  // namespace tamberlin
