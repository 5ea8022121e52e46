/*
 * Turns install progress events into compact JSON lines and writes them, either to the throttle's
 * own line writer or to standard output. Every emit goes through one throttle. The throttle
 * remembers the last written stage and when it was written, and drops an event that repeats that
 * stage less than 500 ms later. A change of stage is written at once.
 */
#include "engine/catalogue/install_progress.h"

#include <array>

#include "core/json/json.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

constexpr auto kSameStageGap = std::chrono::milliseconds(500);

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

// The gap is measured from the last written line, not the last attempt: Downloading written at 0
// ms, dropped at 300 ms, written again at 600 ms. The 0xFF start value lets the first event
// through.
void emit_install_progress(ProgressThrottle& throttle, const InstallProgress& event) {
  uint8_t stage = uint8_t(event.state);
  if (throttle.last_stage != 0xFF && throttle.last_stage == stage &&
      ProgressThrottle::Clock::now() - throttle.last_emit <= kSameStageGap)
    return;
  std::string line = install_progress_line(event);
  if (throttle.write_line)
    throttle.write_line(line);
  else
    platform::write_stdout_line(line);
  throttle.last_stage = stage;
  throttle.last_emit = ProgressThrottle::Clock::now();
}

}  // namespace

std::string_view install_stage_name(InstallStage stage) {
  static constexpr std::array<std::string_view, 8> names = {
      "missing", "checking_space", "downloading", "verifying", "preparing", "ready", "cancelled", "failed"};
  // Codes past the table, reachable only through a cast, read as "failed".
  size_t code = size_t(stage);
  return code < names.size() ? names[code] : "failed";
}

std::string install_progress_line(const InstallProgress& event) {
  json::Value v = json::Value::object();
  v.push_member("event", json::Value::string("install_progress"));
  v.push_member("state", json::Value::string(std::string(install_stage_name(event.state))));
  v.push_member("completed_bytes", json::Value::unsigned_integer(event.completed_bytes));
  v.push_member("total_bytes", json::Value::unsigned_integer(event.total_bytes));
  v.push_member("file", optional_text(event.file));
  v.push_member("detail", optional_text(event.detail));
  return json::to_compact(v);
}

ProgressThrottle new_progress_throttle() { return ProgressThrottle{}; }

void emit_tool_install_progress(ProgressThrottle& throttle, const InstallProgress& event) {
  emit_install_progress(throttle, event);
}

void emit_model_install_progress(ProgressThrottle& throttle, const InstallProgress& event) {
  emit_install_progress(throttle, event);
}

void report_download_progress(const ProgressReporter& reporter, uint64_t file_end) {
  InstallProgress event;
  event.state = InstallStage::Downloading;
  event.completed_bytes = reporter.completed_before + file_end;
  event.total_bytes = reporter.total_bytes;
  event.file = reporter.file;
  // The count is stored before the throttle is consulted, so a run's failure event repeats the
  // latest byte count even when this line was dropped; e.g. 1000 bytes before plus 250 into the
  // file gives 1250.
  if (reporter.last_reported) *reporter.last_reported = event.completed_bytes;
  if (reporter.throttle) reporter.emit(*reporter.throttle, event);
}

}  // namespace tamberlin
