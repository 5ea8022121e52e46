// The verification controls that run one stage of the engine in isolation or replay a
// recorded run: each writes its raw tensors, receipts and lines itself and returns its outcome.
// The decode, windows, analysis, starters, encoder and guided controls have headers of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/json/json.h"
#include "core/window_json.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// The ORT options of a mask: bit 0 disable_prepacking, bit 1 device_initializers, bit 2
// cpu_arena_off; above 7 fails with "ORT control mask must be0..7".
Result<OrtControlOptions> parse_ort_control_mask(uint8_t mask);

}  // namespace tamberlin
