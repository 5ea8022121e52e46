/*
 * Turns a three-bit mask into ORT control options, one flag per bit, and refuses any higher mask.
 */
#include "engine/controls/control_stage.h"

namespace tamberlin {

Result<OrtControlOptions> parse_ort_control_mask(uint8_t mask) {
  if (mask > 7) return fail("ORT control mask must be0..7");
  return OrtControlOptions{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
}

}  // namespace tamberlin
