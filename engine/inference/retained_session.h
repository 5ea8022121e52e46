// Sessions kept between renders: the store hands out a session for a model file and its
// settings (reused when an identical one is kept, built otherwise), takes it back after
// the stage, and reports the profile evidence of the session's first checked run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "engine/inference/runtime.h"

namespace tamberlin {

inline constexpr const char* kEvidenceThisRequest = "this request";
inline constexpr const char* kEvidenceRetained =
    "first execution of this retained session; profiling ended after that execution";

struct RetainedSession {
  std::string key;
  InferenceSession session;
  std::optional<ProfileEvidence> evidence;
};

using RetainedSessionStore = std::unordered_map<std::string, RetainedSession>;

struct RetainedSessionLoad {
  std::string key;
  RetainedSession entry;
  bool reused = false;
};

// The key "{pipeline identity}|{canonical model path}|{device}|{L}".
std::string retained_session_key(const std::string& pipeline_identity, const std::string& canonical_path,
                                 std::optional<int32_t> directml_device, std::optional<int64_t> free_dimension_l);

// Takes the kept session of the same key, or evicts every session of a model file of the
// same name and builds a new one. The DirectML arena is switched off only for "dit.onnx"
// when `dml_arena_off` (the engine's "--dml-arena-off") is set.
Result<RetainedSessionLoad> load_retained_session(RetainedSessionStore& store, bool dml_arena_off,
                                                  const std::string& pipeline_identity,
                                                  const std::string& model_path,
                                                  std::optional<int32_t> directml_device,
                                                  std::optional<int64_t> free_dimension_l,
                                                  const std::string& profile_prefix);

// keep true: stores the entry, releasing any entry the key held; keep false: releases it.
void keep_retained_session(RetainedSessionStore& store, const std::string& key, RetainedSession entry,
                           bool keep);
// Removes every entry whose key contains `file_name` followed by "|".
void evict_model_file_sessions(RetainedSessionStore& store, const std::string& file_name);
std::optional<RetainedSession> take_retained_session(RetainedSessionStore& store, const std::string& key);
// Drops every entry; the map keeps its capacity.
void clear_retained_sessions(RetainedSessionStore& store);

// The first call reads the profile (ending profiling) and stores the evidence with the scope
// "this request"; later calls return the stored evidence with the retained scope.
Result<ProfileEvidence> session_profile_evidence(RetainedSession& entry, bool directml_expected);

}  // namespace tamberlin
