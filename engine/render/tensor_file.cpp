#include "engine/render/tensor_file.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/held_file.h"

namespace tamberlin {
namespace {

constexpr const char* kSizeMismatch = "Tensor file size mismatch";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::unexpected<Error> os_error(int code) { return fail(std::string(std::strerror(code))); }

// Little-endian hosts hold the byte image already; others swap each value.
void store_le(float value, char* out) {
  auto bits = std::bit_cast<uint32_t>(value);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  std::memcpy(out, &bits, 4);
}

float load_le(const char* in) {
  uint32_t bits;
  std::memcpy(&bits, in, 4);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  return std::bit_cast<float>(bits);
}

// Reads at most `limit` bytes of an open file into a string, stopping at end of file.
Result<std::string> read_up_to(std::FILE* file, uint64_t limit, uint64_t size_hint) {
  std::string bytes;
  bytes.resize(static_cast<size_t>(std::min(limit, std::max<uint64_t>(size_hint + 1, 1 << 16))));
  size_t filled = 0;
  while (filled < limit) {
    if (filled == bytes.size())
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(limit, 2 * bytes.size())));
    errno = 0;
    const size_t got = std::fread(bytes.data() + filled, 1, bytes.size() - filled, file);
    filled += got;
    if (got == 0) {
      if (std::ferror(file)) return os_error(errno ? errno : EIO);
      break;
    }
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::string encode_f32_le(std::span<const float> values) {
  std::string bytes(values.size() * 4, '\0');
  for (size_t k = 0; k < values.size(); ++k) store_le(values[k], bytes.data() + 4 * k);
  return bytes;
}

std::vector<float> decode_f32_le(std::string_view bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (size_t k = 0; k < values.size(); ++k) values[k] = load_le(bytes.data() + 4 * k);
  return values;
}

Result<void> write_f32_file(const std::optional<std::filesystem::path>& trace_dir,
                            std::string_view name, std::span<const float> values) {
  if (!trace_dir) return {};                                            // 1
  std::error_code ec;                                                   // 2
  std::filesystem::create_directories(*trace_dir, ec);
  if (ec) return fail(ec.message());
  const std::string image = encode_f32_le(values);                     // 3
  const auto path = *trace_dir / std::filesystem::path(std::string(name));
  errno = 0;
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return os_error(errno ? errno : EIO);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // one write straight from the image
  errno = 0;
  if (std::fwrite(image.data(), 1, image.size(), file.get()) != image.size())
    return os_error(errno ? errno : EIO);
  errno = 0;
  if (std::fclose(file.release()) != 0) return os_error(errno ? errno : EIO);
  return {};
}

Result<std::vector<float>> read_f32_tensor_file(const std::filesystem::path& path,
                                                uint64_t count) {
  // Opened without blocking and looked at on the open descriptor: a FIFO, socket or device in
  // place of the file fails the size check before anything is read.
  Result<FileDescriptor> opened = open_for_reading(path, /*follow_links=*/true);  // 1
  if (!opened) return std::unexpected(std::move(opened.error()));
  Result<FileIdentity> id = identity_of(opened->get());
  if (!id) return std::unexpected(std::move(id.error()));
  if (id->type == FileType::Directory) return os_error(EISDIR);
  if (id->type != FileType::Regular) return fail(kSizeMismatch);
  // A count whose byte length overflows can match no file; reading stops one byte past the
  // expected length, since a longer file is refused whatever follows.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const bool representable = count <= (kMax - 1) / 4;
  const uint64_t expected = representable ? count * 4 : kMax - 1;
  if (representable && id->size != expected) return fail(kSizeMismatch);
  errno = 0;
  File file(::fdopen(opened->get(), "rb"));
  if (!file) return os_error(errno ? errno : EIO);
  (void)opened->release();
  auto bytes = read_up_to(file.get(), expected + 1, id->size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!representable || bytes->size() != expected) return fail(kSizeMismatch);  // 2
  return decode_f32_le(*bytes);                                                // 3
}

}  // namespace tamberlin
