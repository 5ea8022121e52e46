/*
 * ScriptedReader plays the FakeMedia track it was made with: format and duration fall back to the
 * track unless overridden, seeks are logged and snapped to a packet start, and each read returns
 * the next packet of interleaved floats until the decoded frames run out, the tamper hook seeing
 * every read.
 */
#include "tests/support/scripted_media.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tamberlin::testing {

ScriptedReader::~ScriptedReader() { media_.log.push_back("release reader"); }
Result<void> ScriptedReader::select_first_audio_stream() { return {}; }
Result<void> ScriptedReader::set_float_output() { return {}; }
Result<AudioFormat> ScriptedReader::current_format() {
  return media_.format.value_or(AudioFormat{media_.track.rate, media_.track.channels});
}
Result<uint64_t> ScriptedReader::duration() { return media_.duration.value_or(media_.track.duration_ticks); }
Result<void> ScriptedReader::set_position(int64_t position) {
  media_.positions.push_back(position);
  const uint64_t frame = uint64_t(position) * media_.track.rate / 10'000'000;
  // With 10,000,000 ticks at 44100 Hz, frame 44100 snaps down to packet 43, that is frame 44032.
  next_ = frame / media_.track.packet_frames * media_.track.packet_frames;  // at or before
  return {};
}
Result<MediaRead> ScriptedReader::read_sample() {
  const ScriptedTrack& t = media_.track;
  MediaRead read;
  // With the defaults, 90312 frames leave a short last packet of 200 after 88 full ones; the read
  // after that ends the stream.
  if (next_ >= t.decoded_frames) {
    read.flags = platform::kReadEndOfStream;
  } else {
    const uint64_t frames = std::min(t.packet_frames, t.decoded_frames - next_);
    std::vector<float> samples;
    for (uint64_t f = next_; f < next_ + frames; ++f) {
      for (uint32_t c = 0; c < t.channels; ++c) samples.push_back(scripted_value(int64_t(f), c));
    }
    read.timestamp = int64_t(std::llround(double(next_) * 1e7 / t.rate));
    read.buffer.emplace(samples.size() * 4);
    std::memcpy(read.buffer->data(), samples.data(), read.buffer->size());
    next_ += frames;
  }
  if (media_.tamper) media_.tamper(media_.reads, read);
  ++media_.reads;
  return read;
}

}  // namespace tamberlin::testing
