// Resumable downloads of pinned files: the installer context with its shared HTTP
// client, ranged GET requests of at most 8 MiB tied together by a strong ETag, the
// resume record kept beside each partial file, and the free-space query of a volume.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model_kind.h"
#include "engine/catalogue/install_progress.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

inline constexpr uint64_t kDownloadChunkBytes = 8388608;

// Settings of the HTTP client. Everything not listed stays at libcurl's defaults,
// except that redirects are followed to HTTPS locations only.
struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{10000};
  // The longest wait for the response head, or between two pieces of data.
  std::chrono::milliseconds read_timeout{60000};
  // Certificates to trust in place of the system's; set only by tests.
  std::optional<std::filesystem::path> ca_file;
};

// One HTTP client, reused for every request of an install (its connections too).
class HttpClient;
Result<std::shared_ptr<HttpClient>> new_http_client(const HttpClientSettings& settings);

using PackPreparer = std::function<Result<void>(const std::filesystem::path&, ModelKind, const CancelFlag&)>;
using FolderRename = std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)>;

// What an installation needs from its surroundings.
struct InstallerContext {
  std::filesystem::path root;
  std::shared_ptr<HttpClient> client;
  std::function<Result<uint64_t>(const std::filesystem::path&)> available_space;
  uint64_t chunk_bytes = kDownloadChunkBytes;
  std::optional<PackPreparer> preparer;
  // How folders are moved during the swap (a rename that never replaces); tests make
  // it fail.
  FolderRename rename_folder;
};

// The context for a data root: the HTTP client, the free-space query, 8 MiB ranges,
// no preparer. Fails with the client's error.
Result<InstallerContext> installer_context(const std::filesystem::path& root);
Result<InstallerContext> installer_context(const std::filesystem::path& root, const HttpClientSettings& settings);

// The free bytes of the volume that holds `path` (available to unprivileged users).
Result<uint64_t> volume_available_space(const std::filesystem::path& path);

// The record kept beside a partial file while its download is in progress.
struct ResumeRecord {
  std::string url;
  uint64_t bytes = 0;
  std::string sha256;
  std::string etag;
  friend bool operator==(const ResumeRecord&, const ResumeRecord&) = default;
};

std::string write_resume_record(const ResumeRecord& record);
// Accepts the object form (members in any order, unknown ones ignored) and the array
// form [url, bytes, sha256, etag].
Result<ResumeRecord> read_resume_record(std::string_view bytes);

// At least three bytes, quoted at both ends, no CR or LF.
bool is_strong_etag(std::string_view text);
// "bytes first-last/complete" as (first, last, complete).
Result<std::tuple<uint64_t, uint64_t, uint64_t>> parse_content_range(std::string_view text);

// Downloads `file` into `staging` as staging/<path>, continuing a partial download
// when its record and the server's ETag still match. Checks sizes only, never the
// digest. A set cancel flag ends it within 20 ms with "Model preparation cancelled".
Result<void> download_with_resume(const InstallerContext& context, const std::filesystem::path& staging,
                                  const PackFile& file, const CancelFlag& cancel, const ProgressReporter& progress);

// One file's download, run to its end on the calling thread.
Result<void> download_pack_file(const InstallerContext& context, const std::filesystem::path& staging,
                                const PackFile& file, const CancelFlag& cancel, const ProgressReporter& progress);

}  // namespace tamberlin
