// A scripted HTTP/1.1 server on 127.0.0.1 for download tests, plain or TLS with a
// certificate made when the server starts. A handler decides each response; responses
// can stall, cut the body short or close the connection. Needs no test framework, so
// benchmarks can use it too.
#pragma once

#include "tests/support/files.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamberlin::testing {

struct HttpTestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The first value of a header, or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpTestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `length` bytes of `content` from `offset` (the whole content by default).
  std::shared_ptr<const std::string> content;
  size_t offset = 0;
  std::optional<size_t> length;
  bool send_content_length = true;
  // Faults: wait before the head; send only this many body bytes, then close the
  // connection; or send this many, then stall until the client leaves or the server stops.
  std::chrono::milliseconds head_delay{0};
  std::optional<size_t> cut_after;
  std::optional<size_t> stall_after;
  // A pause after every piece of `piece_bytes` body bytes.
  std::chrono::milliseconds piece_delay{0};
  size_t piece_bytes = 1 << 20;
};

// A response with a text body.
HttpTestResponse text_response(int status, std::string body);

// Answers like a static file host: a Range request gets 206 with Content-Range unless
// If-Range names another ETag, in which case (and without Range) the whole file comes
// with 200. `etag` empty: no ETag header.
HttpTestResponse serve_file(const HttpTestRequest& request, const std::shared_ptr<const std::string>& content,
                            const std::string& etag);

// `size` bytes of a fixed pseudo-random pattern, different for each seed.
std::shared_ptr<const std::string> pattern_content(size_t size, unsigned seed);

using HttpTestHandler = std::function<HttpTestResponse(const HttpTestRequest& request, size_t index)>;

class HttpTestServer {
 public:
  // `tls_folder`: serve TLS, writing the server's certificate there as "ca.pem".
  explicit HttpTestServer(HttpTestHandler handler, std::optional<std::filesystem::path> tls_folder = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https when TLS).
  std::string url(const std::string& path) const;
  // The certificate to trust (TLS only).
  std::filesystem::path ca_file() const { return ca_file_; }

  // Replaces the handler for the requests that arrive from now on (a request already being
  // answered keeps the handler it started with).
  void set_handler(HttpTestHandler handler);

  std::vector<HttpTestRequest> requests() const;
  // Body bytes written to sockets so far.
  uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);

  std::unique_ptr<Tls> tls_;
  std::filesystem::path ca_file_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> body_bytes_sent_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<const HttpTestHandler> handler_;  // guarded by mutex_
  std::vector<HttpTestRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tamberlin::testing
