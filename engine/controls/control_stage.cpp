#include "engine/controls/control_stage.h"

#include <string>

namespace tamberlin {
namespace {

std::unexpected<Error> unavailable(const std::string& mode) { return fail(mode + " is not available in this build"); }

}  // namespace

Result<void> run_guided_control(const Catalogue&, const std::filesystem::path&, const std::filesystem::path&,
                                const std::filesystem::path&, const std::filesystem::path&,
                                const std::optional<std::filesystem::path>&) {
  return unavailable("The control mode --guided-control");
}

Result<OrtControlOptions> parse_ort_control_mask(uint8_t mask) {
  if (mask > 7) return fail("ORT control mask must be0..7");
  return OrtControlOptions{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
}

}  // namespace tamberlin
