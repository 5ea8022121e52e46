#include "platform/ffmpeg_module.h"

#include <filesystem>
#include <mutex>

#include "platform/dynamic_library.h"

// A program that links the FFmpeg layer in defines this; the engine does not, and loads the
// module instead.
extern "C" const tamberlin::platform::FfmpegModule* tamberlin_ffmpeg_module() __attribute__((weak));

namespace tamberlin::platform {
namespace {

using ModuleEntry = const FfmpegModule* (*)();

Result<const FfmpegModule*> checked(const FfmpegModule* module, const std::string& path) {
  if (!module || module->version != kFfmpegModuleVersion || !module->configure || !module->open_audio_track ||
      !module->open_media_reader) {
    return fail(Error(path + " is not the audio decoding module of this engine build")
                    .context("Cannot load the audio decoding module " + path));
  }
  module->configure();
  return module;
}

Result<const FfmpegModule*> load_module() {
  if (tamberlin_ffmpeg_module) return checked(tamberlin_ffmpeg_module(), "(linked in)");
  const std::string folder = executable_folder();
  if (folder.empty()) {
    return fail(Error("the folder of the running program is unknown")
                    .context("Cannot load the audio decoding module " + std::string(kFfmpegModuleFile)));
  }
  const std::string path = (std::filesystem::path(folder) / kFfmpegModuleFile).string();
  Result<DynamicLibrary> library = DynamicLibrary::open(path);
  if (!library) return fail(Error(library.error()).context("Cannot load the audio decoding module " + path));
  Result<void*> entry = library->bind(kFfmpegModuleSymbol);
  if (!entry) return fail(Error(entry.error()).context("Cannot load the audio decoding module " + path));
  Result<const FfmpegModule*> module = checked(reinterpret_cast<ModuleEntry>(*entry)(), path);
  if (!module) return module;
  // FFmpeg keeps process-wide state: the module is never unloaded.
  library->keep_for_process();
  return module;
}

}  // namespace

Result<const FfmpegModule*> ffmpeg_module() {
  static std::mutex mutex;
  static const FfmpegModule* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded) return loaded;
  // A failed load is tried again by the next job: the module may have been put back.
  Result<const FfmpegModule*> module = load_module();
  if (module) loaded = *module;
  return module;
}

}  // namespace tamberlin::platform
