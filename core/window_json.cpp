/*
 * Turns decoder windows and session switches into JSON objects, with members pushed in the order
 * the header lists them and each window's six counts written as unsigned integers.
 */
#include "core/window_json.h"

namespace tamberlin {

json::Value window_to_json(const Window& w) {
  json::Value v = json::Value::object();
  v.push_member("start", json::Value::unsigned_integer(w.start));
  v.push_member("size", json::Value::unsigned_integer(w.size));
  v.push_member("dst_lo", json::Value::unsigned_integer(w.dst_lo));
  v.push_member("dst_hi", json::Value::unsigned_integer(w.dst_hi));
  v.push_member("src_lo", json::Value::unsigned_integer(w.src_lo));
  v.push_member("src_hi", json::Value::unsigned_integer(w.src_hi));
  return v;
}

json::Value windows_to_json(std::span<const Window> windows) {
  json::Value list = json::Value::array();
  // The span's order is kept, and an empty span gives an empty array.
  for (const Window& w : windows) list.push(window_to_json(w));
  return list;
}

json::Value write_ort_control_options(const OrtControlOptions& o) {
  json::Value v = json::Value::object();
  v.push_member("disable_prepacking", json::Value::boolean(o.disable_prepacking));
  v.push_member("device_initializers", json::Value::boolean(o.device_initializers));
  v.push_member("cpu_arena_off", json::Value::boolean(o.cpu_arena_off));
  return v;
}

}  // namespace tamberlin
