// A scripted media layer in place of the system's decoders: a stream of numbered samples
// delivered in packets, every call logged, and any call or read made to fail or changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media_source.h"

namespace tamberlin::testing {

using platform::AudioFormat;
using platform::MediaRead;

// A decoded stream as the scripted reader delivers it: packets of `packet_frames` from
// decoded frame 0 (the priming included), channel c of frame f holding f + c ÷ 4.
struct ScriptedTrack {
  uint32_t rate = 44100;
  uint32_t channels = 2;
  uint64_t duration_ticks = 20'000'000;  // 2 s
  uint64_t decoded_frames = 2 * 44100 + 2112;
  uint64_t packet_frames = 1024;
};

inline float scripted_value(int64_t frame, uint32_t channel) { return float(frame) + float(channel) / 4.0f; }

struct FakeMedia;

class ScriptedReader final : public platform::MediaSourceReader {
 public:
  explicit ScriptedReader(FakeMedia& media) : media_(media) {}
  ~ScriptedReader() override;
  Result<void> select_first_audio_stream() override;
  Result<void> set_float_output() override;
  Result<AudioFormat> current_format() override;
  Result<uint64_t> duration() override;
  Result<void> set_position(int64_t position) override;
  Result<MediaRead> read_sample() override;

 private:
  FakeMedia& media_;
  uint64_t next_ = 0;
};

// The media layer with every call logged and any of them made to fail.
struct FakeMedia final : platform::MediaSystem {
  std::vector<std::string> log;
  std::string missing_library;
  std::string missing_function;
  int32_t co_result = platform::kResultOk;
  int32_t startup_result = platform::kResultOk;
  std::optional<AudioFormat> format;  // the reader's format, when not the track's
  std::optional<uint64_t> duration;   // the reader's duration, when not the track's
  ScriptedTrack track;
  std::vector<int64_t> positions;
  uint64_t reads = 0;
  // Changes a read before it is delivered (the number counts reads from 0).
  std::function<void(uint64_t, MediaRead&)> tamper;

  bool load_library(std::string_view name) override {
    log.push_back("load " + std::string(name));
    return name != missing_library;
  }
  void free_library(std::string_view name) override { log.push_back("free " + std::string(name)); }
  bool has_function(std::string_view, std::string_view function) override { return function != missing_function; }
  int32_t co_initialize_multithreaded() override {
    log.push_back("CoInitializeEx");
    return co_result;
  }
  void co_uninitialize() override { log.push_back("CoUninitialize"); }
  int32_t startup() override {
    log.push_back("MFStartup");
    return startup_result;
  }
  int32_t shutdown() override {
    log.push_back("MFShutdown");
    return platform::kResultOk;
  }
  Result<std::unique_ptr<platform::MediaSourceReader>> create_source_reader(int, std::string_view) override {
    log.push_back("reader");
    return std::unique_ptr<platform::MediaSourceReader>(std::make_unique<ScriptedReader>(*this));
  }
};

}  // namespace tamberlin::testing
