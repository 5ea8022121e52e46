/*
 * Implements the Linux MediaSystem: components and functions count as present when they appear in
 * the fixed tables, apartment joins are counted per thread, and start-up is a process-wide counter
 * that shutdown lowers without going below zero. Source readers are refused until start-up has
 * been counted, then come from the FFmpeg module. Result codes map to fixed messages and wrap into
 * Error values.
 */
#include "platform/media_source.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/ffmpeg_module.h"

namespace tamberlin::platform {
namespace {

// COM apartments are counted per thread and start-up per process, as the system counts
// them; this layer only ever joins the multithreaded apartment.
thread_local int apartment_depth = 0;
// Atomic because, unlike apartment_depth, it is shared by every thread.
std::atomic<int> startup_count{0};

class LinuxMediaSystem final : public MediaSystem {
 public:
  bool load_library(std::string_view name) override {
    return std::find(kMediaComponents.begin(), kMediaComponents.end(), name) != kMediaComponents.end();
  }
  void free_library(std::string_view) override {}
  bool has_function(std::string_view library, std::string_view function) override {
    return std::find(kMediaFunctions.begin(), kMediaFunctions.end(), std::pair(library, function)) != kMediaFunctions.end();
  }
  // The first join answers kResultOk and each nested one kResultFalse; this layer never answers
  // kResultChangedMode.
  int32_t co_initialize_multithreaded() override { return ++apartment_depth == 1 ? kResultOk : kResultFalse; }
  void co_uninitialize() override {
    // The guard keeps surplus calls from driving the depth below zero.
    if (apartment_depth > 0) --apartment_depth;
  }
  int32_t startup() override {
    ++startup_count;
    return kResultOk;
  }
  int32_t shutdown() override {
    // The loop lowers the count only while it is positive, reloading it after each lost race: at 1
    // it goes to 0 and answers kResultOk; at 0 it stays and answers kResultNotInitialized.
    int count = startup_count.load();
    while (count > 0 && !startup_count.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? kResultOk : kResultNotInitialized;
  }
  Result<std::unique_ptr<MediaSourceReader>> create_source_reader(int fd, std::string_view extension) override {
    // Checked before the module is loaded, so a missing start-up never triggers a load.
    if (startup_count.load() <= 0) return fail(result_error(kResultNotInitialized));
    // FFmpeg is loaded with the first reader that needs it.
    Result<const FfmpegModule*> module = ffmpeg_module();
    if (!module) return fail(module.error());
    return (*module)->open_media_reader(fd, extension);
  }
};

}  // namespace

std::string result_message(int32_t code) {
  // Both sides are cast so that negative codes compare by bit pattern; an unknown -1 prints as
  // "Unknown error 0xFFFFFFFF".
  switch (uint32_t(code)) {
    case uint32_t(kResultOk):
      return "The operation completed successfully.";
    case uint32_t(kResultFalse):
      return "Incorrect function.";
    case uint32_t(kResultFail):
      return "Unspecified error";
    case uint32_t(kResultChangedMode):
      return "Cannot change thread mode after it is set.";
    case uint32_t(kResultUnsupportedStream):
      return "The byte stream type of the given URL is unsupported.";
    case uint32_t(kResultInvalidStream):
      return "The stream number provided was invalid.";
    case uint32_t(kResultNoDecoder):
      return "A suitable transform was not found to encode or decode the content.";
    case uint32_t(kResultNotInitialized):
      return "Platform not initialized. Please call MFStartup().";
    case uint32_t(kResultInvalidFile):
      return "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
  }
  char text[40];
  std::snprintf(text, sizeof text, "Unknown error 0x%08X", uint32_t(code));
  return text;
}

Error result_error(int32_t code, std::string cause) {
  if (cause.empty()) return Error(result_message(code));
  // The cause becomes the base error, with the code's message added as its context.
  return Error(std::move(cause)).context(result_message(code));
}

MediaSystem& system_media() {
  static LinuxMediaSystem system;
  return system;
}

}  // namespace tamberlin::platform
