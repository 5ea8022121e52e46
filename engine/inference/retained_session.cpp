/*
 * Keeps built inference sessions in a map so a stage can reuse the session an earlier render left.
 * Entries are keyed by pipeline identity, canonical model path, device and L.
 * load_retained_session either extracts a matching entry, which removes it from the store while it
 * is in use, or evicts entries of the same file name and builds a fresh session.
 * keep_retained_session then puts the entry back or lets it drop. session_profile_evidence reads
 * an entry's profile once and caches it on the entry.
 */
#include "engine/inference/retained_session.h"

#include <filesystem>

namespace tamberlin {
namespace {

// Absent and present values, and different numbers, never share a text; none holds "|".
template <typename T>
std::string optional_text(std::optional<T> value) {
  // For example, 3 gives "some:3" and an empty optional gives "none".
  return value ? "some:" + std::to_string(*value) : std::string("none");
}

}  // namespace

std::string retained_session_key(const std::string& pipeline_identity, const std::string& canonical_path,
                                 std::optional<int32_t> directml_device, std::optional<int64_t> free_dimension_l) {
  // Example: identity "p", path "/m/dit.onnx", device 0 and no L give "p|/m/dit.onnx|some:0|none",
  // whose "dit.onnx|" part is what evict_model_file_sessions looks for.
  return pipeline_identity + "|" + canonical_path + "|" + optional_text(directml_device) + "|" +
         optional_text(free_dimension_l);
}

Result<RetainedSessionLoad> load_retained_session(RetainedSessionStore& store, bool dml_arena_off,
                                                  const std::string& pipeline_identity,
                                                  const std::string& model_path,
                                                  std::optional<int32_t> directml_device,
                                                  std::optional<int64_t> free_dimension_l,
                                                  const std::string& profile_prefix) {
  namespace fs = std::filesystem;
  // 2. canonical model path
  std::error_code ec;
  // Resolves links and relative parts so two spellings of one file share a key; a missing file
  // fails here with the system's message.
  fs::path canonical = fs::canonical(model_path, ec);
  if (ec) return fail(ec.message());
  // 3-4. the key, and a kept session under it
  std::string key = retained_session_key(pipeline_identity, canonical.string(), directml_device, free_dimension_l);
  // extract removes the entry, so a reused session stays out of the store until
  // keep_retained_session returns it.
  if (auto kept = take_retained_session(store, key))
    return RetainedSessionLoad{key, std::move(*kept), true};
  // 5-6. at most one session per model file name
  std::string file_name = fs::path(model_path).filename().string();
  if (file_name.empty()) return fail("Model file");
  // Runs only when no exact match was kept, and before the build, so a kept session of this file
  // name with another path, device or L is released before a new one is built.
  evict_model_file_sessions(store, file_name);
  // 7-8. build
  bool arena_off = file_name == "dit.onnx" && dml_arena_off;
  auto session = build_ort_session(model_path, directml_device, free_dimension_l, profile_prefix, arena_off);
  if (!session) return fail(session.error());
  // 9.
  return RetainedSessionLoad{key, RetainedSession{key, std::move(*session), std::nullopt}, false};
}

void keep_retained_session(RetainedSessionStore& store, const std::string& key, RetainedSession entry, bool keep) {
  if (!keep) return;  // the entry is released here
  // emplace never replaces an existing key, so the old entry is erased first for the new one to
  // take its place.
  store.erase(key);
  store.emplace(key, std::move(entry));
}

void evict_model_file_sessions(RetainedSessionStore& store, const std::string& file_name) {
  const std::string needle = file_name + "|";
  std::erase_if(store, [&](const auto& item) { return item.first.find(needle) != std::string::npos; });
}

std::optional<RetainedSession> take_retained_session(RetainedSessionStore& store, const std::string& key) {
  auto node = store.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void clear_retained_sessions(RetainedSessionStore& store) { store.clear(); }

Result<ProfileEvidence> session_profile_evidence(RetainedSession& entry, bool directml_expected) {
  if (entry.evidence) {
    ProfileEvidence stored = *entry.evidence;
    stored.evidence_scope = kEvidenceRetained;
    return stored;
  }
  auto evidence = check_ort_profile(entry.session, directml_expected);
  if (!evidence) return fail(evidence.error());
  evidence->evidence_scope = kEvidenceThisRequest;
  // Stored so later calls never read the session's profile again, since profiling ended with this
  // first read.
  entry.evidence = *evidence;
  return evidence;
}

}  // namespace tamberlin
