// The decoder windows and the ONNX Runtime session switches of the verification runs as
// the JSON objects that receipts carry.
#pragma once

#include <span>

#include "core/json/json.h"
#include "core/window.h"

namespace tamberlin {

// Session switches of a verification run (mask bits 0, 1 and 2).
struct OrtControlOptions {
  bool disable_prepacking = false;
  bool device_initializers = false;
  bool cpu_arena_off = false;
  friend bool operator==(const OrtControlOptions&, const OrtControlOptions&) = default;
};

// {"start","size","dst_lo","dst_hi","src_lo","src_hi"} as integers.
json::Value window_to_json(const Window& window);
// The windows in order as an array of such objects.
json::Value windows_to_json(std::span<const Window> windows);
// {"disable_prepacking","device_initializers","cpu_arena_off"} as booleans.
json::Value write_ort_control_options(const OrtControlOptions& options);

}  // namespace tamberlin
