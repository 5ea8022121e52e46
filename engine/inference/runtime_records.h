// The JSON forms of the runtime's records: a display adapter description and the profile
// evidence of a session, with their keys in the order that receipts show them.
#pragma once

#include "core/json/json.h"
#include "engine/inference/display_adapter.h"
#include "engine/inference/runtime.h"

namespace tamberlin {

// {"index", "name", "vendor_id", "dedicated_bytes", "luid_high", "luid_low"}
json::Value display_adapter_json(const DisplayAdapter& adapter);
// {"file", "executed_kernel_events_by_provider", "cpu_kernel_ops"} and "evidence_scope" when set.
json::Value profile_evidence_json(const ProfileEvidence& evidence);

}  // namespace tamberlin
