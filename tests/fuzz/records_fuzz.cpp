// Fuzz harness for the JSON reader and the request readers: every input goes through the
// text entries and, when it parses, through the parsed-value entries. Built by
// scripts/fuzz.sh with clang's libFuzzer; not part of the regular build.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/guide_artifact.h"
#include "core/json/json.h"
#include "core/model_kind.h"
#include "core/render_request.h"
#include "core/stored_guide.h"
#include "core/track_request.h"

using namespace tamberlin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_render_request(text);
  (void)parse_model_kind(text);
  (void)read_stored_guide_fields(text);
  if (auto r = read_track_request(text)) (void)validate_track_request(*r);
  if (auto v = json::parse(text)) {
    (void)json::to_pretty(*v);
    (void)render_request_from_value(*v);
    (void)read_model_kind(*v);
    (void)guide_field_from_value(*v);
    (void)guide_artifact_from_value(*v);
    if (auto r = track_request_from_value(*v)) (void)validate_track_request(*r);
    if (const json::Value* request = v->find("request")) (void)track_request_from_value(*request);
  }
  return 0;
}
