/*
 * Builds the JSON records by starting from an empty object and pushing members one at a time, so
 * the order of the push calls is the key order in the output.
 */
#include "engine/inference/runtime_records.h"

namespace tamberlin {
namespace {

// The map iterates in ascending byte order of its keys, so equal count maps always give identical
// JSON; an empty map gives an empty object.
json::Value counts_json(const std::map<std::string, uint64_t>& counts) {
  json::Value object = json::Value::object();
  for (const auto& [name, count] : counts) object.push_member(name, json::Value::unsigned_integer(count));
  return object;
}

}  // namespace

json::Value display_adapter_json(const DisplayAdapter& adapter) {
  json::Value object = json::Value::object();
  object.push_member("index", json::Value::unsigned_integer(adapter.index));
  object.push_member("name", json::Value::string(adapter.name));
  object.push_member("vendor_id", json::Value::unsigned_integer(adapter.vendor_id));
  object.push_member("dedicated_bytes", json::Value::unsigned_integer(adapter.dedicated_bytes));
  // luid_high goes through the signed integer form while every other number here uses the unsigned
  // form.
  object.push_member("luid_high", json::Value::integer(adapter.luid_high));
  object.push_member("luid_low", json::Value::unsigned_integer(adapter.luid_low));
  return object;
}

json::Value profile_evidence_json(const ProfileEvidence& evidence) {
  json::Value object = json::Value::object();
  object.push_member("file", json::Value::string(evidence.file));
  object.push_member("executed_kernel_events_by_provider", counts_json(evidence.executed_kernel_events_by_provider));
  object.push_member("cpu_kernel_ops", counts_json(evidence.cpu_kernel_ops));
  // An unset scope leaves the key out entirely rather than writing a null.
  if (evidence.evidence_scope) object.push_member("evidence_scope", json::Value::string(*evidence.evidence_scope));
  return object;
}

}  // namespace tamberlin
