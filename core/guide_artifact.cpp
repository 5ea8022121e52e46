/*
 * Converts a GuideArtifact to and from JSON. The writer appends the ten members in a fixed order
 * and can fail only when the file path cannot become a JSON value. The reader binds each member of
 * a local artifact to a key and a typed reader in a list of field specs, hands that list to
 * read_record, and returns the artifact once read_record has filled it.
 */
#include "core/guide_artifact.h"

#include <vector>

#include "core/json/path_text.h"
#include "core/json/record_reader.h"

namespace tamberlin {

using json::field;
using json::FieldSpec;
using json::Value;

Result<json::Value> guide_artifact_to_json(const GuideArtifact& a) {
  // The path is converted before the object is started, so a path that cannot be written fails
  // before any member is built.
  auto file = json::path_value(a.file);
  if (!file) return fail(file.error());
  Value v = Value::object();
  v.push_member("format", Value::string(a.format));
  v.push_member("asset_id", Value::string(a.asset_id));
  v.push_member("file", std::move(*file));
  v.push_member("model", model_kind_value(a.model));
  v.push_member("encoder_id", Value::string(a.encoder_id));
  v.push_member("sample_count", Value::unsigned_integer(a.sample_count));
  v.push_member("latent_count", Value::unsigned_integer(a.latent_count));
  v.push_member("source_name", Value::string(a.source_name));
  v.push_member("source_offset", Value::f64(a.source_offset));
  v.push_member("strength", Value::f32(a.strength));
  return v;
}

Result<GuideArtifact> guide_artifact_from_value(const json::Value& value) {
  const json::ReadContext& ctx = json::kParsed;
  GuideArtifact a;
  auto text = [&ctx](const Value& x) { return json::read_string(x, ctx); };
  auto u64 = [&ctx](const Value& x) { return json::read_u64(x, ctx); };
  // Every spec is marked required and writes straight into `a`; the specs follow the same order as
  // the writer's members.
  const std::vector<FieldSpec> fields = {
      field("format", true, a.format, text),
      field("asset_id", true, a.asset_id, text),
      field("file", true, a.file, [&ctx](const Value& x) { return json::read_path(x, ctx); }),
      field("model", true, a.model, [&ctx](const Value& x) { return read_model_kind_member(x, ctx); }),
      field("encoder_id", true, a.encoder_id, text),
      field("sample_count", true, a.sample_count, u64),
      field("latent_count", true, a.latent_count, u64),
      field("source_name", true, a.source_name, text),
      field("source_offset", true, a.source_offset, [&ctx](const Value& x) { return json::read_f64(x, ctx); }),
      field("strength", true, a.strength, [&ctx](const Value& x) { return json::read_f32(x, ctx); }),
  };
  // Any failure from read_record is returned unchanged; on success every member of `a` has been
  // set through the specs.
  if (auto ok = json::read_record(value, ctx, fields, "struct GuideArtifact", true); !ok) return fail(ok.error());
  return a;
}

}  // namespace tamberlin
