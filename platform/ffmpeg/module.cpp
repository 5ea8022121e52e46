// The audio decoding module's one exported symbol: the table of what it offers.
#include "platform/ffmpeg/ffmpeg_input.h"

extern "C" __attribute__((visibility("default"))) const tamberlin::platform::FfmpegModule* tamberlin_ffmpeg_module() {
  using namespace tamberlin::platform;
  static const FfmpegModule module{kFfmpegModuleVersion, &configure_ffmpeg, &open_audio_track, &open_media_reader};
  return &module;
}
