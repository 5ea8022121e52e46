/*
 * Downloads one pinned file as a series of ranged GET requests over a reused libcurl client, and
 * keeps enough on disk to continue after an interruption. download_with_resume takes the next
 * range from the partial file's size and the resume record, then hands HttpClient::get a handler
 * bound to a RangeDownload. get drives the multi handle, and its header and body callbacks reach
 * accept_head and accept_body through an Exchange. accept_head validates the response, opens the
 * partial file and rewrites the record, and accept_body appends the bytes of the range. Each range
 * is fsynced before the next one, and the complete file is renamed onto its target.
 */
#include "engine/catalogue/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "core/json/json.h"
#include "engine/catalogue/music_files.h"
#include "platform/file_io.h"
#include "platform/held_file.h"
#include "platform/noreplace_rename.h"

namespace tamberlin {

// The response head as the download sees it: the status and the header fields of the
// final response (names in lower case, values with surrounding blanks removed).
struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // Returns the first field with this name. Keys are stored lower-cased, so callers pass
  // lower-case names. The pointer refers into fields and is only valid until fields changes.
  const std::string* field(std::string_view name) const {
    for (const auto& [key, value] : fields)
      if (key == name) return &value;
    return nullptr;
  }
};

// What one request does with its response: the head once, then every piece of body.
struct ResponseHandler {
  std::function<Result<void>(const ResponseHead&)> on_head;
  std::function<Result<void>(std::string_view)> on_body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}
  // get detaches the easy handle from the multi handle before it returns, so the two are separate
  // by the time they are cleaned up here.
  ~HttpClient() {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<void> open();
  // One GET; `headers` must already be checked. Polls `cancel` every 20 ms.
  Result<void> get(const std::string& url, const std::vector<std::string>& headers, ResponseHandler& handler,
                   const CancelFlag& cancel);

 private:
  struct Exchange;
  static size_t on_header_line(char* data, size_t size, size_t count, void* user);
  static size_t on_body_data(char* data, size_t size, size_t count, void* user);

  HttpClientSettings settings_;
  CURLM* multi_ = nullptr;  // keeps the connection cache between requests
  // One easy handle is reset and reused for every request, so a client carries one request at a
  // time.
  CURL* easy_ = nullptr;
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This is the poll timeout of each loop round in get, so it bounds how long a set cancel flag goes
// unnoticed.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// 1 MiB: once 1048576 bytes are written but not yet handed to write-back, accept_body starts
// write-back for them.
constexpr uint64_t kWriteBackStep = 1 << 20;

std::unexpected<Error> cancelled() { return fail("Model preparation cancelled"); }

std::unexpected<Error> os_error(int error_number) { return fail(os_error_text(error_number)); }

// Every byte a tab, or at least 0x20 and not 0x7F.
bool is_header_text(std::string_view text) {
  // Bytes from 0x80 up pass, so only control characters are refused. This check is applied to
  // outgoing request header values.
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Visible ASCII (0x20 to 0x7E) or tab.
bool is_visible_ascii(std::string_view text) {
  // Stricter than is_header_text: bytes from 0x80 up are refused. It is used on the ETag and
  // Content-Range the server sends.
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

Result<uint64_t> parse_u64(std::string_view text) {
  // One leading '+' is accepted. After that only digits may follow, so "+42" gives 42, while "-1",
  // " 42" and "" fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("invalid digit found in string");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits that overflow 64 bits, such as 18446744073709551616, make from_chars fail here.
  if (ec != std::errc() || end != text.data() + text.size()) return fail("number too large to fit in target type");
  return value;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Clamps instead of wrapping: (max - 3) + 10 gives max. This keeps a range end computed near the
  // top of the range of values from becoming small.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string lower(std::string_view text) {
  // Only ASCII letters are changed, which is enough for header names.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing CR and LF are also removed, because libcurl passes each header line with its line
  // ending.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Any failure to get the identity, not only a missing file, counts as absent.
bool path_exists(const fs::path& path) { return identity_at(path, true).has_value(); }

// The whole resume file, or nothing when it is missing, unreadable or not a plain file.
std::optional<std::string> read_small_file(const fs::path& path) {
  Result<FileDescriptor> file = open_for_reading(path, /*follow_links=*/true);
  if (!file) return std::nullopt;
  Result<FileIdentity> id = identity_of(file->get());
  // The size limit of 1 MiB is checked on the open descriptor before any byte is read.
  if (!id || id->type != FileType::Regular || id->size > (1u << 20)) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    // A failed read gives nothing. download_with_resume then finds no record and restarts the file
    // from zero.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, size_t(n));
  }
  return bytes;
}

Result<void> write_all(int fd, std::string_view bytes) {
  // Loops over short writes and retries writes that a signal interrupted.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

Result<void> remove_if_present(const fs::path& path) {
  // A path that is already absent counts as success.
  if (!path_exists(path)) return {};
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return {};
}

// The state of one file's download across its ranges.
struct RangeDownload {
  const InstallerContext& context;
  const PackFile& file;
  const CancelFlag& cancel;
  const ProgressReporter& progress;
  // partial gathers the bytes. resume holds the record. resume_staging is where a new record is
  // written before it is renamed onto resume. target is the final name.
  fs::path partial, resume, resume_staging, target;

  // start and end are the inclusive offsets of the requested range. expected is how many bytes the
  // response must carry. position is the offset after the last byte written. written_back is the
  // offset up to which write-back has been started.
  uint64_t start = 0, end = 0, expected = 0, position = 0, written_back = 0;
  // Set only when the resume record matches the file. It is the ETag sent as If-Range and the one
  // a 206 response must repeat.
  std::optional<std::string> stored_etag = std::nullopt;
  FileDescriptor out = FileDescriptor();

  Result<void> accept_head(const ResponseHead& head) {
    std::optional<std::string> response_etag;
    if (const std::string* etag = head.field("etag"); etag && is_visible_ascii(*etag) && is_strong_etag(*etag))
      response_etag = *etag;
    if (head.status == 206) {
      if (!response_etag) return fail("A partial response requires a strong ETag");
      // When resuming, the 206 response must carry the same ETag that was sent in If-Range.
      if (start > 0 && response_etag != stored_etag) return fail("Resume ETag changed");
      const std::string* range = head.field("content-range");
      if (!range) return fail("Missing Content-Range");
      if (!is_visible_ascii(*range)) return fail("failed to convert header to a str");
      auto parsed = parse_content_range(*range);
      if (!parsed) return fail(parsed.error());
      // The range must be echoed exactly, including the full size. For a request of
      // bytes=0-8388607 of a 20000000-byte file, the header must read "bytes 0-8388607/20000000",
      // and expected becomes 8388608.
      if (*parsed != std::tuple{start, end, file.bytes}) return fail("Incorrect Content-Range");
      expected = end - start + 1;
    } else if (head.status == 200) {
      // A 200 response carries the whole file, for example when the If-Range ETag no longer
      // matched. start is reset before the open flags are chosen, so the partial file is
      // truncated.
      start = 0;
      expected = file.bytes;
    } else {
      return fail("Unexpected download response");
    }
    if (const std::string* length = head.field("content-length")) {
      // A Content-Length that does not parse is ignored; only a parsed value that differs from
      // expected fails.
      auto declared = parse_u64(*length);
      if (declared && *declared != expected) return fail("Download Content-Length mismatch");
    }

    // O_NOFOLLOW refuses a symbolic link as the partial file itself.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (start == 0 ? O_TRUNC : O_APPEND);
    int fd = ::open(partial.c_str(), flags, 0644);
    if (fd < 0) return os_error(errno);
    out = FileDescriptor(fd);
    if (start == 0 && ::fsync(fd) != 0) return os_error(errno);

    // Without a strong ETag (possible only on 200), the old record is removed. The next round then
    // finds no record and starts from zero instead of resuming.
    if (!response_etag) {
      if (Result<void> removed = remove_if_present(resume); !removed) return removed;
    } else {
      if (Result<void> ok = reject_linked_path(resume_staging); !ok) return ok;
      // The record is written completely under resume_staging and only then renamed onto resume.
      std::string record = write_resume_record({file.url, file.bytes, file.sha256, *response_etag});
      int rfd = ::open(resume_staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (rfd < 0) return os_error(errno);
      FileDescriptor staged(rfd);
      if (Result<void> ok = write_all(rfd, record); !ok) return ok;
      staged.reset();
      if (Result<void> removed = remove_if_present(resume); !removed) return removed;
      if (::rename(resume_staging.c_str(), resume.c_str()) != 0) return os_error(errno);
    }
    // Progress is reported as an absolute offset in the file, not as bytes of this range.
    position = start;
    written_back = start;
    report_download_progress(progress, position);
    return {};
  }

  Result<void> accept_body(std::string_view piece) {
    if (cancel.is_cancelled()) return cancelled();
    // Bytes beyond the requested range fail. With start 8388608 and expected 8388608, position may
    // not pass 16777216.
    if (position + piece.size() > start + expected) return fail("Download exceeds pinned size");
    if (Result<void> ok = write_all(out.get(), piece); !ok) return ok;
    position += piece.size();
    // Start writing back what has arrived so that the flush at the end of the range
    // finds little left to do; the network and the disk then work side by side.
    if (position - written_back >= kWriteBackStep) {
      ::sync_file_range(out.get(), off_t(written_back), off_t(position - written_back), SYNC_FILE_RANGE_WRITE);
      written_back = position;
    }
    report_download_progress(progress, position);
    return {};
  }
};

}  // namespace

// One request in flight: the handler, the head gathered so far and the first error of
// our own side.
struct HttpClient::Exchange {
  ResponseHandler& handler;
  CURL* easy;
  ResponseHead head;
  // Stays false until the final head has been passed to the handler. Body bytes that arrive
  // earlier belong to interim or redirect responses.
  bool head_done = false;
  // Returning 0 from a callback makes libcurl abort the transfer. get then reports this error
  // instead of libcurl's own result.
  std::optional<Error> error;
  // Refreshed by every header line and body piece, and set when the request starts. The read
  // timeout is measured from it, including the wait for the first data.
  Clock::time_point last_data = Clock::now();
};

size_t HttpClient::on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  exchange.last_data = Clock::now();
  // libcurl delivers the status line of every response in a redirect chain. Each status line
  // discards the fields gathered from the previous response.
  if (line.starts_with("HTTP/")) {
    exchange.head = ResponseHead{};
    exchange.head_done = false;
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    exchange.head.status = status;
    // Interim answers and redirects that libcurl follows are not the response.
    if (status < 200) return length;
    // A 3xx with Location is treated as a redirect that libcurl follows. A 3xx without Location
    // reaches the handler, which rejects any status other than 200 and 206.
    if (status >= 300 && status < 400 && exchange.head.field("location")) return length;
    exchange.head_done = true;
    if (Result<void> ok = exchange.handler.on_head(exchange.head); !ok) {
      exchange.error = ok.error();
      return 0;
    }
    return length;
  }
  size_t colon = line.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return length;
  exchange.head.fields.emplace_back(lower(trim_blanks(line.substr(0, colon))),
                                    std::string(trim_blanks(line.substr(colon + 1))));
  return length;
}

size_t HttpClient::on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  exchange.last_data = Clock::now();
  if (!exchange.head_done) return length;  // the body of a followed redirect
  if (Result<void> ok = exchange.handler.on_body(std::string_view(data, length)); !ok) {
    exchange.error = ok.error();
    return 0;
  }
  return length;
}

Result<void> HttpClient::open() {
  static std::once_flag global_init;
  // libcurl's global initialisation runs once per process, however many clients are opened.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  // If only one handle was created, the destructor frees it.
  if (!multi_ || !easy_) return fail("Cannot create the HTTP client");
  return {};
}

Result<void> HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                             ResponseHandler& handler, const CancelFlag& cancel) {
  // Clears the previous request's options. The handle's connections stay, so they can be reused.
  curl_easy_reset(easy_);
  // The callbacks receive this stack object's address. detach is declared later, so its destructor
  // runs first and removes the handle before exchange, error_text and the header list go away.
  Exchange exchange{handler, easy_, {}, false, std::nullopt, Clock::now()};
  char error_text[CURL_ERROR_SIZE] = {};
  struct curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned_list(list, curl_slist_free_all);

  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  // The first request may use http or https; lines below limit redirects to https.
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(settings_.connect_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
  // Without this option, libcurl may use signals for timeouts, which does not work well with
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
  if (settings_.ca_file) curl_easy_setopt(easy_, CURLOPT_CAINFO, settings_.ca_file->c_str());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpClient::on_header_line);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpClient::on_body_data);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &exchange);

  // Returns before detach exists, so a handle that was never added is not removed.
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail("Cannot start the HTTP request");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi_, easy_};

  std::optional<CURLcode> finished;
  while (!finished) {
    // Cancelling returns at once; detach then removes the handle and the transfer stops.
    if (cancel.is_cancelled()) return cancelled();
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK)
      return fail(curl_multi_strerror(code));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) finished = message->data.result;
    if (finished) break;
    if (Clock::now() - exchange.last_data > settings_.read_timeout)
      return fail(Error("operation timed out").context("Download request failed: " + url));
    curl_multi_poll(multi_, nullptr, 0, int(kCancelPoll.count()), nullptr);
  }
  // The handler's own error comes before libcurl's result, which in that case is only the abort
  // that the callback caused.
  if (exchange.error) return fail(*exchange.error);
  if (*finished != CURLE_OK) {
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(*finished);
    return fail(Error(detail).context("Download request failed: " + url));
  }
  // This covers a transfer that ended without error but never delivered a final head to the
  // handler.
  if (!exchange.head_done) return fail(Error("no response").context("Download request failed: " + url));
  return {};
}

Result<std::shared_ptr<HttpClient>> new_http_client(const HttpClientSettings& settings) {
  auto client = std::make_shared<HttpClient>(settings);
  if (Result<void> ok = client->open(); !ok) return fail(ok.error());
  return client;
}

Result<InstallerContext> installer_context(const fs::path& root) { return installer_context(root, {}); }

Result<InstallerContext> installer_context(const fs::path& root, const HttpClientSettings& settings) {
  auto client = new_http_client(settings);
  if (!client) return fail(client.error());
  InstallerContext context;
  context.root = root;
  context.client = std::move(*client);
  // No preparer is set; available_space, chunk_bytes and rename_folder are the real
  // implementations.
  context.available_space = volume_available_space;
  context.chunk_bytes = kDownloadChunkBytes;
  context.rename_folder = rename_no_replace;
  return context;
}

Result<uint64_t> volume_available_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return os_error(errno);
  // For example, 1000 available blocks of 4096 bytes give 4096000.
  return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

std::string write_resume_record(const ResumeRecord& record) {
  json::Value v = json::Value::object();
  v.push_member("url", json::Value::string(record.url));
  v.push_member("bytes", json::Value::unsigned_integer(record.bytes));
  v.push_member("sha256", json::Value::string(record.sha256));
  v.push_member("etag", json::Value::string(record.etag));
  return json::to_compact(v);
}

Result<ResumeRecord> read_resume_record(std::string_view bytes) {
  // Duplicate keys are kept by the parser, so the loop below can report them instead of one
  // silently winning.
  auto parsed = json::parse(bytes, json::Duplicates::Keep);
  if (!parsed) return fail(parsed.error());
  auto text_of = [](const json::Value& v, const char* what) -> Result<std::string> {
    if (!v.is_string()) return fail(std::string("invalid type, expected ") + what);
    return v.text();
  };
  auto number_of = [](const json::Value& v) -> Result<uint64_t> {
    if (!v.is_number()) return fail("invalid type, expected u64");
    std::string_view text = v.text();
    // Only plain digits are allowed, so "+5", "-5", "5.0" and "5e2" are refused before parse_u64
    // (which alone would accept "+5").
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("invalid type, expected u64");
    return parse_u64(text);
  };
  std::array<const json::Value*, 4> values{};
  static constexpr std::array<std::string_view, 4> keys{"url", "bytes", "sha256", "etag"};
  if (parsed->is_array()) {
    if (parsed->items().size() != 4) return fail("invalid length, expected 4 elements");
    for (size_t i = 0; i < 4; ++i) values[i] = &parsed->items()[i];
  } else if (parsed->is_object()) {
    for (const json::Member& member : parsed->members()) {
      for (size_t i = 0; i < 4; ++i) {
        if (member.key != keys[i]) continue;
        // Unknown members match no key and are skipped, while a second copy of a known key fails.
        if (values[i]) return fail("duplicate field `" + member.key + "`");
        values[i] = &member.value;
      }
    }
    for (size_t i = 0; i < 4; ++i)
      if (!values[i]) return fail("missing field `" + std::string(keys[i]) + "`");
  } else {
    return fail("invalid type, expected struct Resume");
  }
  ResumeRecord record;
  auto url = text_of(*values[0], "a string");
  if (!url) return fail(url.error());
  auto size = number_of(*values[1]);
  if (!size) return fail(size.error());
  auto sha = text_of(*values[2], "a string");
  if (!sha) return fail(sha.error());
  auto etag = text_of(*values[3], "a string");
  if (!etag) return fail(etag.error());
  return ResumeRecord{*url, *size, *sha, *etag};
}

bool is_strong_etag(std::string_view text) {
  // The three-byte minimum leaves at least one character between the quotes. A weak tag such as
  // W/"x" fails because it does not begin with a quote.
  return text.size() >= 3 && text.front() == '"' && text.back() == '"' &&
         text.find_first_of("\r\n") == std::string_view::npos;
}

Result<std::tuple<uint64_t, uint64_t, uint64_t>> parse_content_range(std::string_view text) {
  if (text.size() < 6 || !text.starts_with("bytes ")) return fail("Invalid range unit");
  std::string_view rest = text.substr(6);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("Invalid range");
  std::string_view range = rest.substr(0, slash);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return fail("Invalid range");
  auto first = parse_u64(range.substr(0, dash));
  if (!first) return fail(first.error());
  auto last = parse_u64(range.substr(dash + 1));
  if (!last) return fail(last.error());
  auto complete = parse_u64(rest.substr(slash + 1));
  if (!complete) return fail(complete.error());
  if (*first > *last || *last >= *complete) return fail("Invalid range bounds");
  return std::tuple{*first, *last, *complete};
}

Result<void> download_with_resume(const InstallerContext& context, const fs::path& staging, const PackFile& file,
                                  const CancelFlag& cancel, const ProgressReporter& progress) {
  // For file.path "a.bin": staging/a.bin.partial, staging/a.bin.resume.json,
  // staging/a.bin.resume.json.new and staging/a.bin.
  RangeDownload d{context, file, cancel, progress, staging / (file.path + ".partial"),
                  staging / (file.path + ".resume.json"), staging / (file.path + ".resume.json.new"),
                  staging / file.path};

  // An empty file has no byte range to ask for: it is written as pinned, and the
  // verifier then checks its digest like any other.
  if (file.bytes == 0) {
    if (cancel.is_cancelled()) return cancelled();
    if (Result<void> ok = reject_linked_path(d.partial); !ok) return ok;
    int fd = ::open(d.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return os_error(errno);
    FileDescriptor empty(fd);
    if (::fsync(fd) != 0) return os_error(errno);
    empty.reset();
    return platform::rename_replace(d.partial, d.target);
  }

  // Each round requests one range and works out its start again from what is on disk, so the next
  // round and a later call both continue from what the last range flushed.
  while (true) {
    if (Result<void> ok = reject_linked_path(d.partial); !ok) return ok;
    if (Result<void> ok = reject_linked_path(d.resume); !ok) return ok;
    std::optional<ResumeRecord> record;
    if (std::optional<std::string> bytes = read_small_file(d.resume))
      if (auto read = read_resume_record(*bytes)) record = *read;
    Result<FileIdentity> partial_id = identity_at(d.partial, true);
    // A missing partial file counts as size 0.
    d.start = partial_id ? partial_id->size : 0;
    d.stored_etag.reset();
    if (record && record->url == file.url && record->bytes == file.bytes && record->sha256 == file.sha256 &&
        is_strong_etag(record->etag))
      d.stored_etag = record->etag;
    // A resume needs a record that matches url, size and digest, with a strong ETag. A partial
    // file larger than the pinned size also restarts from zero. A matching record with an
    // 8388608-byte partial file resumes at 8388608.
    if (d.start > file.bytes || !d.stored_etag) d.start = 0;
    // A partial file that is already complete under a valid record is renamed without any request.
    if (d.start == file.bytes) return platform::rename_replace(d.partial, d.target);

    // 5.-6. The range and the request; a header value that cannot be sent fails the
    // request when it is sent, after the cancel check.
    d.end = std::min(file.bytes - 1, saturating_add(d.start, context.chunk_bytes - 1));
    const std::string range = "bytes=" + std::to_string(d.start) + "-" + std::to_string(d.end);
    // With identity encoding, the received bytes are the stored bytes, so offsets and sizes match
    // the file.
    std::vector<std::pair<const char*, std::string>> fields{{"Accept-Encoding", "identity"}, {"Range", range}};
    // With If-Range, the server sends the whole file as 200 when the ETag changed; accept_head
    // then restarts from zero.
    if (d.start > 0) fields.emplace_back("If-Range", *d.stored_etag);
    // 7.
    if (cancel.is_cancelled()) return cancelled();
    // 8.
    std::vector<std::string> headers;
    for (const auto& [name, value] : fields) {
      if (!is_header_text(value)) return fail(std::string("Invalid header value for ") + name);
      headers.push_back(std::string(name) + ": " + value);
    }

    ResponseHandler handler{[&d](const ResponseHead& head) { return d.accept_head(head); },
                            [&d](std::string_view piece) { return d.accept_body(piece); }};
    Result<void> sent = context.client->get(file.url, headers, handler, cancel);
    if (!sent) return sent;
    // A short response fails. The bytes already written stay in the partial file, and a later call
    // resumes after them.
    if (d.position != d.start + d.expected) return fail("Download interrupted before requested Range completed");
    // The range is flushed before the next round measures the partial file's size.
    if (::fsync(d.out.get()) != 0) return os_error(errno);
    d.out.reset();
    if (cancel.is_cancelled()) return cancelled();
    // The next round reads the record that accept_head wrote. After a 200 response, position
    // already equals the full size, so the loop falls through to the rename.
    if (d.position < file.bytes) continue;
    if (Result<void> moved = platform::rename_replace(d.partial, d.target); !moved) return moved;
    // The record is removed only after the file has its final name.
    return remove_if_present(d.resume);
  }
}

Result<void> download_pack_file(const InstallerContext& context, const fs::path& staging, const PackFile& file,
                                const CancelFlag& cancel, const ProgressReporter& progress) {
  // Forwards unchanged to download_with_resume.
  return download_with_resume(context, staging, file, cancel, progress);
}

}  // namespace tamberlin
