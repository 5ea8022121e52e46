// Install progress: the stage set, the "install_progress" event and its line, and the
// throttle that drops repeats of one stage within half a second during long downloads
// and verifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlin {

enum class InstallStage : uint8_t {
  Missing = 0,
  CheckingSpace = 1,
  Downloading = 2,
  Verifying = 3,
  Preparing = 4,
  Ready = 5,
  Cancelled = 6,
  Failed = 7,
};

std::string_view install_stage_name(InstallStage stage);

struct InstallProgress {
  InstallStage state = InstallStage::Missing;
  uint64_t completed_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<std::string> file;
  std::optional<std::string> detail;
};

// The compact line of one event, without its line feed; absent texts are null.
std::string install_progress_line(const InstallProgress& event);

// The last written stage and when it was written. Created by the install mode right
// before an install and shared by the installer and its downloads. `write_line` is
// where lines go: standard output, unless a test collects them.
struct ProgressThrottle {
  using Clock = std::chrono::steady_clock;
  uint8_t last_stage = 0xFF;
  Clock::time_point last_emit = Clock::now();
  std::function<void(std::string_view)> write_line;
};

ProgressThrottle new_progress_throttle();

// Writes the event unless it repeats the last written stage within 500 ms.
void emit_tool_install_progress(ProgressThrottle& throttle, const InstallProgress& event);
void emit_model_install_progress(ProgressThrottle& throttle, const InstallProgress& event);

using InstallProgressEmitter = void (*)(ProgressThrottle&, const InstallProgress&);

// What a download reports through: the install's total, the bytes of the files handled
// before this one, the file's path, the install's last reported count and its throttle.
struct ProgressReporter {
  uint64_t total_bytes = 0;
  uint64_t completed_before = 0;
  std::string file;
  uint64_t* last_reported = nullptr;
  ProgressThrottle* throttle = nullptr;
  InstallProgressEmitter emit = emit_tool_install_progress;
};

// A "downloading" event at `file_end` bytes of the current file.
void report_download_progress(const ProgressReporter& reporter, uint64_t file_end);

}  // namespace tamberlin
