/*
 * Builds an InstallJob from the job file's JSON by walking nested records: InstallJob holds a
 * StagedUpdate, which holds an Update. Each record goes through record_fields, which maps an
 * object by key, or an array by position, onto the field order in its RecordShape. The indexes
 * f[0], f[1] and so on below follow that order. Parsing stops at the first error, which carries
 * the position of the offending value.
 */
#include "update_helper/job.h"

namespace tamberlin::updater {
namespace {

// A parse_semver error is rewrapped with the line and column of the JSON string it came from.
Result<SemVer> read_version(const JsonValue& value) {
  auto text = json_string(value, "a string");
  if (!text) return std::unexpected(text.error());
  auto version = parse_semver(*text);
  if (!version) return fail(json_error(version.error().to_string(), value));
  return version;
}

Result<Update> read_update(const JsonValue& value) {
  // Only the first three fields are required. notes and size may be absent (null pointer) or JSON
  // null, and both cases leave the optional empty.
  static const RecordShape shape{"Update", {"version", "url", "signature", "notes", "size"}, 3};
  auto fields = record_fields(value, shape);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  Update update;
  auto version = read_version(*f[0]);
  if (!version) return std::unexpected(version.error());
  update.version = std::move(*version);
  auto url = json_string(*f[1]);
  if (!url) return std::unexpected(url.error());
  update.url = std::move(*url);
  auto signature = json_string(*f[2]);
  if (!signature) return std::unexpected(signature.error());
  update.signature = std::move(*signature);
  // Required entries are never null after record_fields succeeds, so only the optional ones need
  // this pointer check.
  if (f[3] && f[3]->kind != JsonValue::Kind::Null) {
    auto notes = json_string(*f[3]);
    if (!notes) return std::unexpected(notes.error());
    update.notes = std::move(*notes);
  }
  if (f[4] && f[4]->kind != JsonValue::Kind::Null) {
    auto size = json_unsigned(*f[4], UINT64_MAX, "u64");
    if (!size) return std::unexpected(size.error());
    update.size = *size;
  }
  return update;
}

Result<StagedUpdate> read_staged(const JsonValue& value) {
  // All three fields are required, so the pointers below need no null check.
  static const RecordShape shape{"StagedUpdate", {"update", "channel", "path"}, 3};
  auto fields = record_fields(value, shape);
  if (!fields) return std::unexpected(fields.error());
  StagedUpdate staged;
  auto update = read_update(*(*fields)[0]);
  if (!update) return std::unexpected(update.error());
  staged.update = std::move(*update);
  auto channel = read_channel(*(*fields)[1]);
  if (!channel) return std::unexpected(channel.error());
  staged.channel = *channel;
  auto path = json_string(*(*fields)[2], "path string");
  if (!path) return std::unexpected(path.error());
  staged.path = std::move(*path);
  return staged;
}

}  // namespace

Result<Channel> read_channel(const JsonValue& value) {
  // Index order matches the Channel enumerators, so "beta" gives index 1 and casts to
  // Channel::Beta.
  auto index = json_variant(value, {"stable", "beta", "nightly"});
  if (!index) return std::unexpected(index.error());
  return static_cast<Channel>(*index);
}

Result<InstallJob> parse_install_job(std::string_view bytes) {
  auto document = parse_json(bytes);
  if (!document) return std::unexpected(document.error());
  // All four fields are required.
  static const RecordShape shape{"InstallJob", {"staged", "current_version", "install_dir", "parent_pid"}, 4};
  auto fields = record_fields(*document, shape);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  InstallJob job;
  auto staged = read_staged(*f[0]);
  if (!staged) return std::unexpected(staged.error());
  job.staged = std::move(*staged);
  auto current = read_version(*f[1]);
  if (!current) return std::unexpected(current.error());
  job.current_version = std::move(*current);
  auto dir = json_string(*f[2], "path string");
  if (!dir) return std::unexpected(dir.error());
  job.install_dir = std::move(*dir);
  // json_unsigned refuses any value above UINT32_MAX, so the cast below cannot truncate.
  auto pid = json_unsigned(*f[3], UINT32_MAX, "u32");
  if (!pid) return std::unexpected(pid.error());
  job.parent_pid = static_cast<uint32_t>(*pid);
  return job;
}

}  // namespace tamberlin::updater
