/*
 * Reads a render request from a request file's JSON text or from an already parsed value. Both
 * paths go through read_request and differ only in the read context, so error positions and syntax
 * rules follow the source. Each member is checked only for its JSON type and integer range.
 */
#include "core/render_request.h"

#include <vector>

#include "core/json/record_reader.h"

namespace tamberlin {

namespace {

using json::field;
using json::FieldSpec;
using json::ReadContext;
using json::Value;

Result<Request> read_request(const Value& v, const ReadContext& ctx) {
  Request r;
  auto text = [&ctx](const Value& x) { return json::read_string(x, ctx); };
  auto path = [&ctx](const Value& x) { return json::read_path(x, ctx); };
  auto optional_path = [&ctx](const Value& x) { return json::read_optional_path(x, ctx); };
  // The specs write straight into r's members and capture ctx by reference, so read_record must
  // use them before r is returned. Seconds is limited to UINT32_MAX and reported as "u32".
  const std::vector<FieldSpec> fields = {
      field("schema", true, r.schema, text),
      field("model", false, r.model, [&ctx](const Value& x) { return read_model_kind_member(x, ctx); }),
      field("model_directory", false, r.model_directory, optional_path),
      field("pipeline_id", true, r.pipeline_id, text),
      field("prompt", true, r.prompt, text),
      field("seed", true, r.seed, [&ctx](const Value& x) { return json::read_u64(x, ctx); }),
      field("seconds", true, r.seconds,
            [&ctx](const Value& x) { return json::read_unsigned(x, ctx, UINT32_MAX, "u32"); }),
      field("output", true, r.output, path),
      field("receipt", true, r.receipt, path),
      field("profile_prefix", true, r.profile_prefix, path),
      field("trace_dir", false, r.trace_dir, optional_path),
      field("reference_cpu", false, r.reference_cpu, [&ctx](const Value& x) { return json::read_bool(x, ctx); }),
      field("conditioning_file", false, r.conditioning_file, optional_path),
  };
  // On any reading error the partly filled r is dropped and only the error is returned.
  if (auto ok = json::read_record(v, ctx, fields, "struct Request", true); !ok) return fail(ok.error());
  return r;
}

}  // namespace

Result<Request> read_render_request(std::string_view bytes) {
  auto v = json::parse_record_text(bytes);
  if (!v) return fail(v.error());
  return read_request(*v, json::kText);
}

Result<Request> render_request_from_value(const json::Value& value) { return read_request(value, json::kParsed); }

}  // namespace tamberlin
