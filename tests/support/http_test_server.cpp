/*
 * Runs a loopback HTTP/1.1 server whose replies come from a swappable handler, with optional TLS
 * from a self-signed certificate made in the constructor. The constructor binds a free port and
 * starts an acceptor thread, which polls the listening socket and starts one worker thread per
 * connection, each running serve. A worker parses request heads and records each request under the
 * mutex together with the handler current at that moment. It then writes the head and a body slice
 * shaped by the response's fault settings. The destructor raises stopping_, which the polling
 * loops check between 20 ms waits, shuts the connections down and joins every thread.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <stdexcept>

namespace tamberlin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Lower-cases ASCII letters only, so header names can be matched against lower-case keys such as
// "range".
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// Strips leading spaces and tabs, and trailing spaces, tabs, CR and LF; a text of only spaces and
// tabs gives an empty string.
std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

// Any status not listed still gets the phrase "Status", so the status line always keeps its three
// parts.
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses "bytes=a-b" (b optional).
bool parse_range(const std::string& value, uint64_t size, uint64_t& first, uint64_t& last) {
  // Only a single range with an explicit start is accepted: a missing "bytes=" prefix, a suffix
  // form such as "bytes=-500" (dash at 0) or a non-numeric bound all return false.
  if (value.rfind("bytes=", 0) != 0) return false;
  std::string spec = value.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  try {
    first = std::stoull(spec.substr(0, dash));
    last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
  } catch (...) {
    return false;
  }
  // `size` must be above zero, which serve_file checks first. Example with size 100: "bytes=90-"
  // gives 90..99, "bytes=90-200" is clamped to 90..99, and "bytes=100-" gives first 100 > last 99
  // and returns false.
  if (last >= size) last = size - 1;
  return first <= last;
}

}  // namespace

// Owns the TLS context; it is freed with the server's members, after the destructor body has
// joined every worker.
struct HttpTestServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context) SSL_CTX_free(context);
  }
};

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of both the socket and the SSL object; the destructor frees the SSL object and
  // closes the socket on every path out of serve.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  // Waits up to 20 ms for data; true when the peer has data or went away.
  bool readable() const {
    // Bytes already decrypted inside the TLS layer are invisible to a poll on the socket, so they
    // are checked first.
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  ssize_t read(char* buffer, size_t size) {
    if (!ssl_) return ::recv(fd_, buffer, size, 0);
    // TLS errors and a clean TLS close both come back as -1, which serve treats like a closed
    // peer.
    int n = SSL_read(ssl_, buffer, int(size));
    return n > 0 ? n : -1;
  }
  bool write(const char* data, size_t size) {
    while (size > 0) {
      // TLS writes go in pieces of at most 1 MiB because SSL_write takes an int length;
      // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
      ssize_t n = ssl_ ? SSL_write(ssl_, data, int(std::min<size_t>(size, 1 << 20)))
                       : ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }
  // True when the peer closed the connection (checked without consuming data).
  bool peer_gone() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 20) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // With no hang-up flag set, a peeked recv of zero bytes means an orderly close; any pending
    // data stays unread for the request loop.
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Searches in arrival order, so the first of duplicate headers wins; `name` must be lower case, as
// the stored names are.
std::optional<std::string> HttpTestRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

std::shared_ptr<const std::string> pattern_content(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The odd multiplier maps distinct 32-bit seeds to distinct starting states; each byte is the
  // top 8 bits of the next LCG state, the least regular bits of it.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return std::make_shared<const std::string>(std::move(bytes));
}

HttpTestResponse text_response(int status, std::string body) {
  HttpTestResponse response;
  response.status = status;
  response.content = std::make_shared<const std::string>(std::move(body));
  return response;
}

HttpTestResponse serve_file(const HttpTestRequest& request, const std::shared_ptr<const std::string>& content,
                            const std::string& etag) {
  HttpTestResponse response;
  response.content = content;
  if (!etag.empty()) response.headers.emplace_back("ETag", etag);
  std::optional<std::string> range = request.header("range");
  std::optional<std::string> if_range = request.header("if-range");
  uint64_t first = 0, last = 0;
  // A range is honoured only for non-empty content, a parsable Range and, when If-Range is
  // present, an exact match with `etag`; otherwise the whole content goes out with 200. Example:
  // 100 bytes and "bytes=10-19" give 206, offset 10, length 10 and "Content-Range: bytes
  // 10-19/100".
  bool ranged = range && !content->empty() && parse_range(*range, content->size(), first, last) &&
                (!if_range || *if_range == etag);
  if (!ranged) return response;
  response.status = 206;
  response.offset = first;
  response.length = last - first + 1;
  response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                     std::to_string(content->size()));
  return response;
}

HttpTestServer::HttpTestServer(HttpTestHandler handler, std::optional<std::filesystem::path> tls_folder)
    : handler_(std::make_shared<const HttpTestHandler>(std::move(handler))) {
  if (tls_folder) {
    tls_ = std::make_unique<Tls>();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    // The serial comes from the clock, masked to 31 bits so it stays positive and fits a long.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(Clock::now().time_since_epoch().count() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    ca_file_ = *tls_folder / "ca.pem";
    std::filesystem::create_directories(*tls_folder);
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write the test certificate");
    PEM_write_X509(out, cert);
    std::fclose(out);
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
    // certificate and key are released below.
    tls_->context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_->context, cert);
    SSL_CTX_use_PrivateKey(tls_->context, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // The zeroed address has port 0, so the kernel picks a free port, which getsockname then reads
  // back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  // Order matters: joining the acceptor first stops workers_ from growing. Shutting every accepted
  // socket down then wakes workers blocked in reads or writes before they are joined.
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
}

std::string HttpTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpTestServer::set_handler(HttpTestHandler handler) {
  auto replacement = std::make_shared<const HttpTestHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  handler_ = std::move(replacement);
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::accept_loop() {
  // The 20 ms poll bounds how long a stop waits on this loop.
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    // Workers are added under the lock, so once the acceptor has ended the destructor's join sees
    // every worker.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    // A failed handshake drops the connection without an answer.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  Connection connection(fd, ssl);
  std::string pending;
  // Holds the connection open without sending until the client closes it or the server stops; each
  // check waits up to 20 ms.
  auto stalled_until_gone = [&] {
    while (!stopping_ && !connection.peer_gone()) {
    }
  };
  while (!stopping_) {
    size_t head_end;
    // Reads until the head ends in a blank line; bytes past it stay in `pending` for the next
    // request on a kept-alive connection.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (stopping_) return;
      if (!connection.readable()) continue;
      char buffer[4096];
      ssize_t n = connection.read(buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, size_t(n));
    }
    std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end + 4);
    HttpTestRequest request;
    size_t line_end = head.find("\r\n");
    std::string first_line = head.substr(0, line_end);
    // The method ends at the first space and the target at the last, so the version is whatever
    // follows the last space.
    size_t sp1 = first_line.find(' '), sp2 = first_line.rfind(' ');
    request.method = first_line.substr(0, sp1);
    request.target = first_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      size_t colon = line.find(':');
      // Lines without a colon are skipped; names are stored in lower case and values trimmed.
      if (colon != std::string::npos) request.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
      line_end = next;
    }
    size_t index;
    std::shared_ptr<const HttpTestHandler> handler;
    {
      std::lock_guard lock(mutex_);
      // `index` counts requests from zero across all connections. The handler is copied under the
      // same lock, so set_handler cannot change it mid-response.
      index = requests_.size();
      requests_.push_back(request);
      handler = handler_;
    }
    HttpTestResponse response = (*handler)(request, index);
    auto wake = Clock::now() + response.head_delay;
    // Delays the head, ending early if the client leaves or the server stops; after a departed
    // client the write below is still tried.
    while (Clock::now() < wake && !stopping_ && !connection.peer_gone()) {
    }
    if (stopping_) return;
    static const std::string empty;
    const std::string& content = response.content ? *response.content : empty;
    // Offset and length are clamped to the content: 1000 bytes with offset 900 and length 500 send
    // 100 bytes, and no content sends nothing.
    size_t offset = std::min(response.offset, content.size());
    size_t length = std::min(response.length.value_or(content.size() - offset), content.size() - offset);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    for (const auto& [key, value] : response.headers) out += key + ": " + value + "\r\n";
    if (response.send_content_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
    else out += "Connection: close\r\n";
    out += "\r\n";
    if (!connection.write(out.data(), out.size())) return;
    size_t to_send = length;
    // With both faults set, the smaller count is sent and stall_after decides what follows.
    if (response.cut_after) to_send = std::min(to_send, *response.cut_after);
    if (response.stall_after) to_send = std::min(to_send, *response.stall_after);
    size_t sent = 0;
    while (sent < to_send && !stopping_) {
      size_t piece = std::min(response.piece_bytes, to_send - sent);
      if (!connection.write(content.data() + offset + sent, piece)) return;
      sent += piece;
      // Counted per piece after each successful write, summed over all connections.
      body_bytes_sent_ += piece;
      if (response.piece_delay.count() > 0) std::this_thread::sleep_for(response.piece_delay);
    }
    if (response.stall_after) {
      stalled_until_gone();
      return;
    }
    // Only a complete response with Content-Length keeps the connection for another request; on
    // return the Connection destructor closes the socket.
    if (response.cut_after || !response.send_content_length) return;
  }
}

}  // namespace tamberlin::testing
