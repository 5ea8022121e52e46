// "--decode-control": one user track decoded through the Media Foundation source, once
// continuously from its first frame and once more in up to five seek-started windows, each
// with its packet trace and its 16 kHz mono model window, compared with the continuous decode
// and closed by a "tamberlin.decode-control/1" receipt in a new, empty folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "platform/media_source.h"

namespace tamberlin {

// Where the seek windows lie: W = 10 x rate frames, one to five windows; window i reads
// min(W, frames - start) frames from its start.
struct SeekWindowPlan {
  uint64_t window_frames = 0;
  std::vector<uint64_t> starts;
};

// One window up to W frames; back-to-back windows up to 50 s; beyond, five windows spread from
// the first frame to the last, their starts rounded half away from zero.
SeekWindowPlan plan_seek_windows(uint64_t frames, uint32_t rate);

// Runs the control into `output_dir` (created with its parents, and required empty), printing
// its progress events and its receipt on standard output. A run that fails leaves the files it
// wrote in the folder. The source is decoded by `system` (the platform's own by default).
Result<void> run_decode_control(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                platform::MediaSystem& system = platform::system_media());

}  // namespace tamberlin
