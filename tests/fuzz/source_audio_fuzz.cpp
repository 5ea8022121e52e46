// Fuzz harness for the readers of users' audio files: every input goes through the MP4 box
// reader (as a "moov" body and as a whole file), the portable decoder (open, packets, a
// clip at an offset) and the Media Foundation source over this platform's media layer (open,
// a plain part and a traced part). Built by scripts/fuzz.sh with clang's libFuzzer; not part
// of the regular build.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/track/mf_audio_source.h"
#include "engine/track/mp4_priming.h"
#include "engine/track/source_audio.h"

using namespace tamberlin;

namespace {

// The input as a file: a memory file read through its /proc path, as a user's file is read.
std::string input_file(const uint8_t* data, size_t size) {
  static int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (ftruncate(fd, 0) != 0) return {};
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = pwrite(fd, data + done, size - done, off_t(done));
    if (wrote <= 0) return {};
    done += size_t(wrote);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

void portable(const std::string& path) {
  const CancelFlag cancel;
  auto source = open_source_audio(path, cancel);
  if (!source) return;
  for (int i = 0; i < 8; ++i) {
    auto packet = decode_source_packet(*source, cancel);
    if (!packet || !*packet) break;
  }
  const uint64_t rate = source->sample_rate();
  const uint64_t offset = source->frame_count() / 2;
  (void)read_source_clip(*source, offset, std::min<uint64_t>(rate, 180 * rate), 16000, ChannelPolicy::Average, true,
                         cancel);
  (void)read_source_clip(*source, 0, std::min<uint64_t>(rate / 2, source->frame_count()), rate, ChannelPolicy::Stereo,
                         true, cancel);
}

void system_decoders(const std::string& path) {
  const CancelFlag cancel;
  auto source = open_mf_source(path, cancel);
  if (!source) return;
  const uint64_t rate = source->sample_rate();
  (void)decode_mf_part(*source, 0, std::min<uint64_t>(rate, source->frame_count()), ChannelPolicy::Average, cancel);
  if (source->channel_count() <= 2) {
    (void)decode_traced_part_mf(*source, source->frame_count() / 2, rate / 2, cancel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)list_mp4_boxes(bytes);
  (void)find_aac_edit_priming(bytes, 44100);
  const std::string path = input_file(data, size);
  if (path.empty()) return 0;
  (void)read_aac_priming(path, 48000);
  portable(path);
  system_decoders(path);
  return 0;
}
