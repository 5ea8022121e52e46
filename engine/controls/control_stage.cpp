#include "engine/controls/control_stage.h"

#include <string>

namespace tamberlin {
namespace {

std::unexpected<Error> unavailable(const std::string& mode) { return fail(mode + " is not available in this build"); }

std::unexpected<TrackError> unavailable_track(const std::string& mode) {
  return std::unexpected(TrackError{TrackErrorCode::Unsupported, mode + " is not available in this build"});
}

}  // namespace

Result<void> run_decode_control(const Catalogue&, const std::filesystem::path&, const std::filesystem::path&) {
  return unavailable("The control mode --decode-control");
}

Result<void> run_encoder_control(const Catalogue&, const std::filesystem::path&, const std::filesystem::path&,
                                 const std::filesystem::path&, const std::filesystem::path&,
                                 const std::filesystem::path&) {
  return unavailable("The control mode --encoder-control");
}

std::expected<json::Value, TrackError> analysis_control_product_decoder(const Catalogue&,
                                                                        const std::filesystem::path&,
                                                                        const std::filesystem::path&,
                                                                        const std::filesystem::path&) {
  return unavailable_track("The control mode --analysis-control");
}

std::expected<json::Value, TrackError> analysis_control_media_foundation(const Catalogue&,
                                                                         const std::filesystem::path&,
                                                                         const std::filesystem::path&,
                                                                         const std::filesystem::path&) {
  return unavailable_track("The control mode --analysis-control");
}

Result<json::Value> run_analysis_windows_control(const Catalogue&, const std::filesystem::path&,
                                                 const std::filesystem::path&, const std::filesystem::path&,
                                                 const std::filesystem::path&) {
  return unavailable("The control mode --analysis-windows-control");
}

Result<json::Value> run_starters_control(const Catalogue&, const std::filesystem::path&,
                                         const std::filesystem::path&, const std::filesystem::path&) {
  return unavailable("The control mode --analysis-starters-control");
}

Result<OrtControlOptions> parse_ort_control_mask(uint8_t mask) {
  if (mask > 7) return fail("ORT control mask must be0..7");
  return OrtControlOptions{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
}

}  // namespace tamberlin
