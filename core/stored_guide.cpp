/*
 * Reads a saved track guide from JSON text or from a parsed value into StoredGuide, then checks
 * its form and turns it into a CheckedStoredGuide without the format string. read_guide_field
 * chains the two for a request's "guide" member, so a request receives either no guide or one that
 * passed every check. Reading checks JSON types only; all value rules are in passes_checks and
 * fail with the single kInvalidStoredGuide text.
 */
#include "core/stored_guide.h"

#include <cmath>
#include <vector>

namespace tamberlin {

namespace {

using json::field;
using json::FieldSpec;
using json::ReadContext;
using json::Value;

// Exact length and lowercase hex digits only, so "ABCDEF" or a 63-character id is refused.
bool is_lower_hex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Between 1 and 128 characters, each an ASCII letter, digit or hyphen.
bool is_storage_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The checks in their fixed order; true when every one passes.
bool passes_checks(const StoredGuide& g) {
  if (g.format != "sa3.latents/1") return false;
  if (!is_lower_hex(g.asset_id, 64)) return false;
  if (!is_storage_id(g.storage_id)) return false;
  if (!is_lower_hex(g.windows_encoder_id, 16)) return false;
  if (g.sample_count < 1 || g.sample_count > 2147483647 || g.latent_count == 0) return false;
  // The latent count must be the sample count divided by 4096, rounded up: 4096 samples give 1,
  // and 4097 give (4097 + 4095) / 4096 = 2. The cap on sample_count keeps this addition far from
  // overflow.
  if (g.latent_count != (g.sample_count + 4095) / 4096) return false;
  if (!std::isfinite(g.source_offset) || g.source_offset < 0) return false;
  if (!std::isfinite(g.strength)) return false;
  // Strength must lie in 0.01..1.0, with both ends included.
  if (!(g.strength >= 0.01)) return false;
  if (!(g.strength <= 1.0)) return false;
  return true;
}

}  // namespace

Result<StoredGuide> read_stored_guide(const Value& v, const ReadContext& ctx) {
  StoredGuide g;
  auto text = [&ctx](const Value& x) { return json::read_string(x, ctx); };
  auto u64 = [&ctx](const Value& x) { return json::read_u64(x, ctx); };
  auto f64 = [&ctx](const Value& x) { return json::read_f64(x, ctx); };
  const std::vector<FieldSpec> fields = {
      field("format", true, g.format, text),
      field("assetID", true, g.asset_id, text),
      field("storageID", true, g.storage_id, text),
      field("model", true, g.model, [&ctx](const Value& x) { return read_model_kind_member(x, ctx); }),
      field("sampleCount", true, g.sample_count, u64),
      field("latentCount", true, g.latent_count, u64),
      field("windowsEncoderID", true, g.windows_encoder_id, text),
      field("sourceName", true, g.source_name, text),
      field("sourceOffset", true, g.source_offset, f64),
      field("strength", true, g.strength, f64),
  };
  if (auto ok = json::read_record(v, ctx, fields, "struct StoredGuide", true); !ok) return fail(ok.error());
  return g;
}

Result<StoredGuide> read_stored_guide_fields(std::string_view text) {
  auto v = json::parse_record_text(text);
  if (!v) return fail(v.error());
  return read_stored_guide(*v, json::kText);
}

Result<StoredGuide> stored_guide_from_value(const Value& value) { return read_stored_guide(value, json::kParsed); }

Result<CheckedStoredGuide> check_stored_guide_record(StoredGuide g) {
  // The error does not say which rule failed. The string members are moved out of g into the
  // checked guide.
  if (!passes_checks(g)) return fail(std::string(kInvalidStoredGuide));
  return CheckedStoredGuide{std::move(g.asset_id),    std::move(g.storage_id), g.model,
                            g.sample_count,           g.latent_count,          std::move(g.windows_encoder_id),
                            std::move(g.source_name), g.source_offset,         g.strength};
}

Result<std::optional<CheckedStoredGuide>> read_guide_field(const Value& value, const ReadContext& ctx) {
  if (value.is_null()) return std::optional<CheckedStoredGuide>();
  auto guide = read_stored_guide(value, ctx);
  if (!guide) return fail(guide.error());
  auto checked = check_stored_guide_record(std::move(*guide));
  // Reading errors pass through unchanged, while a failed check is re-reported at the guide
  // value's position with the check's text.
  if (!checked) return fail(ctx.error_at(checked.error().message(), value));
  return std::optional<CheckedStoredGuide>(std::move(*checked));
}

Result<std::optional<CheckedStoredGuide>> guide_field_from_value(const Value& value) {
  return read_guide_field(value, json::kParsed);
}

}  // namespace tamberlin
