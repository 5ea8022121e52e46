// The system media layer that the Media Foundation audio source stands on. On Linux it is
// our own, over FFmpeg: the named components always load, COM apartments and start-up are
// counted per thread and per process, and the source reader delivers interleaved 32-bit
// float PCM at the stream's own rate and channel count with 100 ns timestamps, seeks that
// land at or before the position asked for, and nothing trimmed by the decoder (edit lists
// are ignored and no priming is skipped; the engine trims it itself). The reader comes from
// the audio decoding module (ffmpeg_module.h), loaded when the first one is made. Tests
// replace the whole layer through the MediaSystem interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tamberlin::platform {

// Result codes in the system's HRESULT form: negative values are failures.
inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kResultFalse = 1;                            // S_FALSE: success, already done
inline constexpr int32_t kResultFail = int32_t(0x80004005);           // E_FAIL
inline constexpr int32_t kResultChangedMode = int32_t(0x80010106);    // RPC_E_CHANGED_MODE
inline constexpr int32_t kResultUnsupportedStream = int32_t(0xC00D36C4);  // MF_E_UNSUPPORTED_BYTESTREAM_TYPE
inline constexpr int32_t kResultInvalidStream = int32_t(0xC00D36B3);      // MF_E_INVALIDSTREAMNUMBER
inline constexpr int32_t kResultNoDecoder = int32_t(0xC00D5212);          // MF_E_TOPO_CODEC_NOT_FOUND
inline constexpr int32_t kResultNotInitialized = int32_t(0xC00D36B0);     // MF_E_NOT_INITIALIZED (startup missing)
inline constexpr int32_t kResultInvalidFile = int32_t(0xC00D36C3);        // MF_E_INVALID_FILE_FORMAT (bad data)
constexpr bool result_succeeded(int32_t code) { return code >= 0; }

// The system's message for a result code.
std::string result_message(int32_t code);
// An error value carrying that message, with an optional cause below it.
Error result_error(int32_t code, std::string cause = {});

// Stream flags of one read.
inline constexpr uint32_t kReadEndOfStream = 0x2;
inline constexpr uint32_t kReadCurrentMediaTypeChanged = 0x20;

struct AudioFormat {
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
};

// One read of the source reader.
struct MediaRead {
  uint32_t flags = 0;
  int64_t timestamp = 0;  // 100 ns units
  // The sample's contiguous buffer: interleaved F32 bytes. Absent when the read brought no
  // sample; empty or ragged only when something went wrong.
  std::optional<std::vector<uint8_t>> buffer;
};

// The source reader of one file, reading its first audio stream.
class MediaSourceReader {
 public:
  virtual ~MediaSourceReader() = default;
  // Deselects every stream, then selects the first audio stream.
  virtual Result<void> select_first_audio_stream() = 0;
  // Asks for interleaved 32-bit float PCM at the stream's own rate and channel count.
  virtual Result<void> set_float_output() = 0;
  virtual Result<AudioFormat> current_format() = 0;
  // The media source's duration in 100 ns units.
  virtual Result<uint64_t> duration() = 0;
  // The next samples come from at or before `position` (100 ns units).
  virtual Result<void> set_position(int64_t position) = 0;
  virtual Result<MediaRead> read_sample() = 0;
};

// The three components the engine loads, in load order, and the nine functions it needs of them.
inline constexpr std::array<std::string_view, 3> kMediaComponents = {"mfplat.dll", "mf.dll", "mfreadwrite.dll"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMediaFunctions = {{
    {"mfplat.dll", "MFStartup"},
    {"mfplat.dll", "MFShutdown"},
    {"mfplat.dll", "MFCreateMediaType"},
    {"mfplat.dll", "MFCreateSample"},
    {"mfplat.dll", "MFCreateMemoryBuffer"},
    {"mfplat.dll", "MFCreateAttributes"},
    {"mf.dll", "MFTranscodeGetAudioOutputAvailableTypes"},
    {"mfreadwrite.dll", "MFCreateSinkWriterFromURL"},
    {"mfreadwrite.dll", "MFCreateSourceReaderFromURL"},
}};

// The system's media services as the engine binds them.
class MediaSystem {
 public:
  virtual ~MediaSystem() = default;
  // Loads a component by file name ("mfplat.dll", "mf.dll", "mfreadwrite.dll"); false when
  // it cannot be loaded.
  virtual bool load_library(std::string_view name) = 0;
  virtual void free_library(std::string_view name) = 0;
  // Whether a loaded component exports the function.
  virtual bool has_function(std::string_view library, std::string_view function) = 0;
  // Joins the calling thread to the multithreaded apartment (S_OK, S_FALSE when it already
  // is, RPC_E_CHANGED_MODE when the thread is in another model); undone by co_uninitialize.
  virtual int32_t co_initialize_multithreaded() = 0;
  virtual void co_uninitialize() = 0;
  virtual int32_t startup() = 0;
  virtual int32_t shutdown() = 0;
  // A source reader over the file open at `fd` (duplicated; the caller keeps its own).
  // `extension` is the file's extension, a hint for the container. Fails with the
  // module's load error when the audio decoding module cannot be loaded.
  virtual Result<std::unique_ptr<MediaSourceReader>> create_source_reader(int fd, std::string_view extension) = 0;
};

// The layer of this platform.
MediaSystem& system_media();

}  // namespace tamberlin::platform
