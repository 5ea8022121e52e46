/*
 * Exercises the resumable download. download_with_resume fetches a pinned PackFile into a staging
 * folder in ranges of chunk_bytes and appends them to a .partial file. It keeps a JSON resume
 * record that ties later ranges to the server's strong ETag through If-Range. Each download test
 * builds a Fixture and runs an HttpTestServer whose handler shapes the responses, then checks the
 * staged files, the requests the server saw and the error text. The Content-Range parser, the ETag
 * strength check and the record reader and writer are tested on their own first, and the last test
 * covers free-space lookup.
 */
#include "engine/catalogue/download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/catalogue/digest.h"
#include "support/catalogue_fixture.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;
using testing::serve_file;
using testing::test_temp_dir;

std::string read_all(const fs::path& path) { return testing::read_file_bytes(path); }
void write_all(const fs::path& path, const std::string& bytes) { testing::write_file(path, bytes); }
// The ETag test uses seeds 1 and 2 to get the old and the new bytes of a file of one size.
std::shared_ptr<const std::string> pattern_bytes(size_t size, unsigned seed = 1) {
  return testing::pattern_content(size, seed);
}




// A staging folder, a context with small ranges, and a reporter that counts events.
struct Fixture {
  fs::path staging = test_temp_dir("staging");
  InstallerContext context;
  // Takes the reporter's latest byte count; after a full 2500-byte download it holds 2500.
  uint64_t last = 0;
  ProgressThrottle throttle;
  // Collects every progress line the throttle writes.
  std::vector<std::string> lines;
  ProgressReporter reporter;

  // chunk is the range size; the default 1000 splits a 2500-byte file into three requests.
  explicit Fixture(uint64_t chunk = 1000, HttpClientSettings settings = {}) {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto built = installer_context(test_temp_dir("root"), settings);
    EXPECT_TRUE(built.has_value());
    context = std::move(*built);
    context.chunk_bytes = chunk;
    throttle.write_line = [this](std::string_view line) { lines.emplace_back(line); };
    throttle.last_stage = 0xFF;
    // The reporter holds last and throttle by address, so the Fixture must outlive every download
    // it runs.
    reporter = ProgressReporter{0, 0, "model.bin", &last, &throttle, emit_tool_install_progress};
  }
  // Pins the exact size and SHA-256 of the bytes, so a download must reproduce them byte for byte.
  PackFile pin(const std::string& url, const std::string& bytes) {
    return PackFile{"model.bin", bytes.size(), sha256_hex(bytes), url};
  }
  // Every call uses the same staging folder, so a second call on one Fixture resumes from what the
  // first left.
  Result<void> download(const PackFile& file, const CancelFlag& cancel = CancelFlag()) {
    return download_with_resume(context, staging, file, cancel, reporter);
  }
  fs::path partial() const { return staging / "model.bin.partial"; }
  fs::path resume() const { return staging / "model.bin.resume.json"; }
  fs::path target() const { return staging / "model.bin"; }
};

// Turning the result into text lets a failed EXPECT_EQ print the error message.
std::string error_of(const Result<void>& result) { return result ? "ok" : result.error().to_string(); }

TEST(ContentRange, Forms) {
  struct Row {
    std::string text, expected;
  } rows[] = {
      {"bytes 0-99/100", "0 99 100"},          {"bytes +5-+9/+10", "5 9 10"},
      {"bytes */1234", "Invalid range"},       {"bytes 10-5/100", "Invalid range bounds"},
      {"bytes 0-100/100", "Invalid range bounds"}, {"items 0-1/2", "Invalid range unit"},
      {"bytes", "Invalid range unit"},         {"bytes 1-2", "Invalid range"},
      {"bytes -2/3", "cannot parse integer from empty string"}, {"bytes 1x-2/3", "invalid digit found in string"},
      {"bytes 0-1/99999999999999999999", "number too large to fit in target type"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_content_range(row.text);
    std::string got = parsed ? std::to_string(std::get<0>(*parsed)) + " " + std::to_string(std::get<1>(*parsed)) +
                                   " " + std::to_string(std::get<2>(*parsed))
                             : parsed.error().to_string();
    EXPECT_EQ(got, row.expected) << row.text;
  }
}

TEST(StrongEtag, Forms) {
  EXPECT_TRUE(is_strong_etag("\"a\""));
  EXPECT_TRUE(is_strong_etag("\"abc-123\""));
  // Refused: a W/ prefix, empty quotes, a lone quote, no quotes, and a CR or LF inside.
  for (const char* weak : {"W/\"a\"", "\"\"", "\"", "abc", "\"a\r\"", "\"a\nb\""}) EXPECT_FALSE(is_strong_etag(weak)) << weak;
}

TEST(ResumeRecord, WriteAndReadForms) {
  ResumeRecord record{"https://h/x?y=1", 12345, "ab", "\"e\\t\""};
  std::string text = write_resume_record(record);
  // The ETag's own quotes and backslash are escaped, and members come in url, bytes, sha256, etag
  // order.
  EXPECT_EQ(text, R"({"url":"https://h/x?y=1","bytes":12345,"sha256":"ab","etag":"\"e\\t\""})");
  EXPECT_EQ(read_resume_record(text), record);
  // Reading skips whitespace, a trailing newline, member order and unknown members such as x.
  EXPECT_EQ(read_resume_record(R"( {"etag":"\"e\\t\"","x":[1],"sha256":"ab","bytes":12345,"url":"https://h/x?y=1"} )" "\n"),
            record);
  // A four-element array in the written order is accepted as well.
  EXPECT_EQ(read_resume_record(R"(["https://h/x?y=1",12345,"ab","\"e\\t\""])"), record);
  // Refused: a missing or repeated member, three or five array items, negative or fractional
  // bytes, trailing text, empty text and non-JSON.
  for (const char* bad : {R"({"url":"u","bytes":1,"sha256":"s"})", R"({"url":"u","url":"u","bytes":1,"sha256":"s","etag":"e"})",
                          R"(["u",1,"s"])", R"(["u",1,"s","e",5])", R"({"url":"u","bytes":-1,"sha256":"s","etag":"e"})",
                          R"({"url":"u","bytes":1.5,"sha256":"s","etag":"e"})", R"({"url":"u","bytes":1,"sha256":"s","etag":"e"} x)",
                          "", "nonsense"})
    EXPECT_FALSE(read_resume_record(bad).has_value()) << bad;
}

TEST(Download, RangesTiedByEtagAndRecordRemovedAtEnd) {
  auto content = pattern_bytes(2500);
  // Starts true and is cleared if a request after the first finds no record on disk, which shows
  // the record is written before the second range is asked for.
  bool record_seen_between = true;
  Fixture f;
  HttpTestServer server([&](const HttpTestRequest& r, size_t index) {
    if (index > 0) record_seen_between = record_seen_between && fs::exists(f.resume());
    return serve_file(r, content, "\"v1\"");
  });
  ASSERT_EQ(error_of(f.download(f.pin(server.url("/m.bin"), *content))), "ok");
  EXPECT_EQ(read_all(f.target()), *content);
  // Both the record and the partial are gone once the file is in place.
  EXPECT_FALSE(fs::exists(f.resume()));
  EXPECT_FALSE(fs::exists(f.partial()));
  EXPECT_TRUE(record_seen_between);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // 2500 bytes in 1000-byte chunks: two full ranges, then a short one ending at byte 2499.
  const char* ranges[] = {"bytes=0-999", "bytes=1000-1999", "bytes=2000-2499"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].header("range"), ranges[i]);
    // With no content coding, byte ranges count the file's own bytes.
    EXPECT_EQ(requests[i].header("accept-encoding"), "identity");
    // The first request has no ETag yet, so it carries no If-Range; the later ones repeat the ETag
    // of the first response.
    EXPECT_EQ(requests[i].header("if-range"), i == 0 ? std::nullopt : std::optional<std::string>("\"v1\""));
  }
  EXPECT_EQ(f.last, 2500u);
}

TEST(Download, WholeFileWithoutEtagDeletesOldRecord) {
  auto content = pattern_bytes(3000);
  Fixture f;
  // The handler ignores Range and sends the whole body with no ETag, so a single 200 completes the
  // file.
  HttpTestServer server([&](const HttpTestRequest&, size_t) {
    HttpTestResponse response;
    response.content = content;
    return response;
  });
  PackFile file = f.pin(server.url("/m.bin"), *content);
  // A record left from another URL is not used, and it is gone afterwards.
  write_all(f.resume(), write_resume_record({"https://elsewhere/", 3000, file.sha256, "\"old\""}));
  ASSERT_EQ(error_of(f.download(file)), "ok");
  EXPECT_EQ(read_all(f.target()), *content);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(f.resume()));
}

TEST(Download, InterruptedBodyResumesWithoutRefetchingFinishedBytes) {
  auto content = pattern_bytes(2500);
  Fixture f;
  HttpTestServer server([&](const HttpTestRequest& r, size_t index) {
    HttpTestResponse response = serve_file(r, content, "\"v1\"");
    if (index == 1) response.cut_after = 400;  // the second range breaks off
    return response;
  });
  PackFile file = f.pin(server.url("/m.bin"), *content);
  Result<void> first = f.download(file);
  ASSERT_FALSE(first);
  // The 1000 bytes of the first range plus 400 of the second make 1400.
  EXPECT_EQ(fs::file_size(f.partial()), 1400u);
  EXPECT_TRUE(fs::exists(f.resume()));
  ASSERT_EQ(error_of(f.download(file)), "ok");
  EXPECT_EQ(read_all(f.target()), *content);
  auto requests = server.requests();
  // 0-999, the broken 1000-1999, then 1400-2399 and 2400-2499.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].header("range"), "bytes=1400-2399");
  EXPECT_EQ(requests[2].header("if-range"), "\"v1\"");
  // 1000 + 400 + 1000 + 100 = 2500, so no byte that had arrived was fetched again.
  EXPECT_EQ(server.body_bytes_sent(), 2500u);
}

TEST(Download, ChangedEtagRestartsTheFileOrFailsA206) {
  auto old_content = pattern_bytes(2500, 1);
  auto new_content = pattern_bytes(2500, 2);
  for (bool server_honours_if_range : {true, false}) {
    Fixture f;
    HttpTestServer server([&](const HttpTestRequest& r, size_t) {
      HttpTestRequest ignoring = r;
      // With If-Range stripped, the server answers the range from the new file whatever ETag the
      // client holds.
      if (!server_honours_if_range) std::erase_if(ignoring.headers, [](auto& h) { return h.first == "if-range"; });
      return serve_file(ignoring, new_content, "\"v2\"");
    });
    PackFile file = f.pin(server.url("/m.bin"), *new_content);
    // The first range of the old file arrived before the server's file changed.
    write_all(f.partial(), old_content->substr(0, 1000));
    // The record matches the new pin in URL, size and digest, so only its ETag "v1" differs.
    write_all(f.resume(), write_resume_record({file.url, 2500, file.sha256, "\"v1\""}));
    Result<void> result = f.download(file);
    if (server_honours_if_range) {
      ASSERT_EQ(error_of(result), "ok");
      EXPECT_EQ(read_all(f.target()), *new_content);
      // The request still starts at 1000 with the old ETag, yet the file ends up with the new
      // bytes.
      EXPECT_EQ(server.requests()[0].header("range"), "bytes=1000-1999");
    } else {
      // A 206 whose ETag differs from the record is refused, and the 1000 old bytes stay.
      EXPECT_EQ(error_of(result), "Resume ETag changed");
      EXPECT_EQ(fs::file_size(f.partial()), 1000u);
    }
  }
}

TEST(Download, RefusedResponses) {
  auto content = pattern_bytes(2500);
  struct Row {
    const char* name;
    std::function<HttpTestResponse(const HttpTestRequest&)> respond;
    std::string expected;
  } rows[] = {
      {"206 without ETag", [&](auto& r) { return serve_file(r, content, ""); },
       "A partial response requires a strong ETag"},
      {"206 with weak ETag", [&](auto& r) { return serve_file(r, content, "W/\"x\""); },
       "A partial response requires a strong ETag"},
      {"206 with non-ASCII ETag", [&](auto& r) { return serve_file(r, content, "\"\xc3\xa9\""); },
       "A partial response requires a strong ETag"},
      {"206 without Content-Range",
       [&](auto& r) {
         auto response = serve_file(r, content, "\"v\"");
         std::erase_if(response.headers, [](auto& h) { return h.first == "Content-Range"; });
         return response;
       },
       "Missing Content-Range"},
      {"206 for another total",
       [&](auto& r) {
         auto response = serve_file(r, content, "\"v\"");
         // This relies on serve_file adding Content-Range as the last header.
         response.headers.back().second = "bytes 0-999/2501";
         return response;
       },
       "Incorrect Content-Range"},
      {"206 unsatisfied form",
       [&](auto& r) {
         auto response = serve_file(r, content, "\"v\"");
         response.headers.back().second = "bytes */2500";
         return response;
       },
       "Invalid range"},
      {"404", [&](auto&) { return testing::text_response(404, "no"); }, "Unexpected download response"},
      {"Content-Length differs",
       [&](auto& r) {
         auto response = serve_file(r, content, "\"v\"");
         // The declared length of 999 does not match the 1000-byte range.
         response.length = 999;
         return response;
       },
       "Download Content-Length mismatch"},
      {"more bytes than asked",
       [&](auto& r) {
         auto response = serve_file(r, content, "\"v\"");
         // Without Content-Length, a body longer than the range is caught against the pin.
         response.length = 1500;
         response.send_content_length = false;
         return response;
       },
       "Download exceeds pinned size"},
      {"short body without length",
       [&](auto& r) {
         auto response = serve_file(r, content, "\"v\"");
         // The body ends one byte short of the 1000-byte range, with no length to compare first.
         response.length = 999;
         response.send_content_length = false;
         return response;
       },
       "Download interrupted before requested Range completed"},
  };
  for (const Row& row : rows) {
    Fixture f;
    HttpTestServer server([&](const HttpTestRequest& r, size_t) { return row.respond(r); });
    PackFile file = f.pin(server.url("/m.bin"), *content);
    EXPECT_EQ(error_of(f.download(file)), row.expected) << row.name;
    // No refusal leaves a finished file behind.
    EXPECT_FALSE(fs::exists(f.target())) << row.name;
  }
}

TEST(Download, UnusableRecordsRestartAtZero) {
  auto content = pattern_bytes(2500);
  const std::string sha = sha256_hex(*content);
  struct Row {
    const char* name;
    std::string partial;
    std::function<std::string(const std::string& url)> record;
  } rows[] = {
      {"corrupted", std::string(500, 'x'), [](auto&) { return std::string("{\"url\":"); }},
      {"foreign url", std::string(500, 'x'), [&](auto&) { return write_resume_record({"http://other/", 2500, sha, "\"v\""}); }},
      {"other size", std::string(500, 'x'), [&](auto& url) { return write_resume_record({url, 2501, sha, "\"v\""}); }},
      {"other digest", std::string(500, 'x'), [&](auto& url) { return write_resume_record({url, 2500, "00", "\"v\""}); }},
      {"weak etag", std::string(500, 'x'), [&](auto& url) { return write_resume_record({url, 2500, sha, "W/\"v\""}); }},
      {"partial too large", std::string(2600, 'x'), [&](auto& url) { return write_resume_record({url, 2500, sha, "\"v\""}); }},
  };
  for (const Row& row : rows) {
    Fixture f;
    HttpTestServer server([&](const HttpTestRequest& r, size_t) { return serve_file(r, content, "\"v\""); });
    PackFile file = f.pin(server.url("/m.bin"), *content);
    write_all(f.partial(), row.partial);
    write_all(f.resume(), row.record(file.url));
    // The partial is 2600 bytes in the last row, more than the 2500-byte pin.
    ASSERT_EQ(error_of(f.download(file)), "ok") << row.name;
    EXPECT_EQ(read_all(f.target()), *content) << row.name;
    auto requests = server.requests();
    EXPECT_EQ(requests.at(0).header("range"), "bytes=0-999") << row.name;
    // Each unusable record is dropped along with its partial: the first request starts at 0 and
    // has no If-Range.
    EXPECT_FALSE(requests.at(0).header("if-range")) << row.name;
  }
}

TEST(Download, CompletePartialIsRenamedWithoutRequest) {
  auto content = pattern_bytes(2500);
  Fixture f;
  HttpTestServer server([&](const HttpTestRequest& r, size_t) { return serve_file(r, content, "\"v\""); });
  PackFile file = f.pin(server.url("/m.bin"), *content);
  write_all(f.partial(), *content);
  write_all(f.resume(), write_resume_record({file.url, 2500, file.sha256, "\"v\""}));
  ASSERT_EQ(error_of(f.download(file)), "ok");
  EXPECT_EQ(read_all(f.target()), *content);
  // A partial that already holds every pinned byte is renamed into place without contacting the
  // server.
  EXPECT_TRUE(server.requests().empty());
  // In this path the record stays on disk.
  EXPECT_TRUE(fs::exists(f.resume()));
}

TEST(Download, ControlByteInStoredEtagIsNeverSent) {
  auto content = pattern_bytes(2500);
  Fixture f;
  HttpTestServer server([&](const HttpTestRequest& r, size_t) { return serve_file(r, content, "\"v\""); });
  PackFile file = f.pin(server.url("/m.bin"), *content);
  write_all(f.partial(), content->substr(0, 1000));
  // Bytes 0x01 and 0x7F are read from the record but refused as header text.
  for (std::string etag : {std::string("\"a\x01\""), std::string("\"a\x7f\"")}) {
    write_all(f.resume(), write_resume_record({file.url, 2500, file.sha256, etag}));
    EXPECT_EQ(error_of(f.download(file)), "Invalid header value for If-Range");
    // The value is refused as the request is sent, so a cancel request comes first.
    CancelFlag cancel;
    cancel.request_cancel();
    EXPECT_EQ(error_of(f.download(file, cancel)), "Model preparation cancelled");
  }
  // Neither attempt reaches the server, and the 1000 staged bytes are unchanged.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_all(f.partial()), content->substr(0, 1000));
}

TEST(Download, LinkedResumePathIsRefused) {
  auto content = pattern_bytes(2500);
  Fixture f;
  HttpTestServer server([&](const HttpTestRequest& r, size_t) { return serve_file(r, content, "\"v\""); });
  fs::path outside = test_temp_dir("outside") / "record";
  // The resume path is a symlink to a file outside staging that does not exist yet.
  fs::create_symlink(outside, f.resume());
  EXPECT_EQ(error_of(f.download(f.pin(server.url("/m.bin"), *content))),
            "Linked model path rejected: " + f.resume().string());
  EXPECT_TRUE(server.requests().empty());
  // Refusing the link means nothing was written through it.
  EXPECT_FALSE(fs::exists(outside));
}

TEST(Download, EmptyPinnedFileIsWrittenWithoutRequest) {
  Fixture f;
  // The server would answer 416, but an empty pin never asks.
  HttpTestServer server([&](const HttpTestRequest&, size_t) { return testing::text_response(416, ""); });
  ASSERT_EQ(error_of(f.download(f.pin(server.url("/e"), ""))), "ok");
  EXPECT_EQ(fs::file_size(f.target()), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Download, CancelEndsAStalledTransferAtOnce) {
  auto content = pattern_bytes(2500);
  // The first round stalls before the response head (30 s), the second after 300 body bytes.
  for (bool stall_head : {true, false}) {
    Fixture f;
    HttpTestServer server([&](const HttpTestRequest& r, size_t) {
      HttpTestResponse response = serve_file(r, content, "\"v\"");
      if (stall_head)
        response.head_delay = std::chrono::seconds(30);
      else
        response.stall_after = 300;
      return response;
    });
    CancelFlag cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::error_code ec;
      // Waits up to about 5 s for the 300 bytes to reach the partial, so the mid-body cancel lands
      // during the stall; in the head case the loop ends at once.
      for (int i = 0; i < 1000 && !stall_head && fs::file_size(f.partial(), ec) != 300; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel.request_cancel();
    });
    auto started = std::chrono::steady_clock::now();
    Result<void> result = f.download(f.pin(server.url("/m.bin"), *content), cancel);
    auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_EQ(error_of(result), "Model preparation cancelled");
    // Well under the 30 s head delay, so cancelling does not wait for the server.
    EXPECT_LT(took, std::chrono::seconds(5));
    if (!stall_head) {
      // The bytes written before the cancel are kept along with a record for a later resume.
      EXPECT_EQ(fs::file_size(f.partial()), 300u);
      EXPECT_TRUE(fs::exists(f.resume()));
    }
  }
}

TEST(Download, ReadTimeoutEndsASilentServer) {
  auto content = pattern_bytes(100);
  HttpClientSettings settings;
  // 300 ms against a 30 s head delay.
  settings.read_timeout = std::chrono::milliseconds(300);
  Fixture f(1000, settings);
  HttpTestServer server([&](const HttpTestRequest& r, size_t) {
    HttpTestResponse response = serve_file(r, content, "\"v\"");
    response.head_delay = std::chrono::seconds(30);
    return response;
  });
  std::string error = error_of(f.download(f.pin(server.url("/m.bin"), *content)));
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST(Download, TlsWithTestCertificateAndRedirects) {
  auto content = pattern_bytes(2500);
  fs::path certs = test_temp_dir("certs");
  HttpTestServer plain([&](const HttpTestRequest& r, size_t) { return serve_file(r, content, "\"v\""); });
  // Held by pointer so the handler can call tls->url, which exists only once construction is done.
  std::unique_ptr<HttpTestServer> tls;
  tls = std::make_unique<HttpTestServer>(
      [&](const HttpTestRequest& r, size_t) {
        if (r.target == "/to-http") {
          HttpTestResponse response = testing::text_response(302, "");
          response.headers.emplace_back("Location", plain.url("/m.bin"));
          return response;
        }
        if (r.target == "/to-https") {
          HttpTestResponse response = testing::text_response(302, "moved");
          response.headers.emplace_back("Location", tls->url("/m.bin"));
          return response;
        }
        return serve_file(r, content, "\"v\"");
      },
      certs);
  HttpClientSettings trusted;
  // Trusts the CA file of the test server.
  trusted.ca_file = tls->ca_file();
  {
    Fixture f(1000, trusted);
    ASSERT_EQ(error_of(f.download(f.pin(tls->url("/m.bin"), *content))), "ok");
    EXPECT_EQ(read_all(f.target()), *content);
  }
  {
    Fixture f(1000, trusted);
    ASSERT_EQ(error_of(f.download(f.pin(tls->url("/to-https"), *content))), "ok");
    EXPECT_EQ(read_all(f.target()), *content);
  }
  {
    Fixture f(1000, trusted);
    std::string error = error_of(f.download(f.pin(tls->url("/to-http"), *content)));
    EXPECT_NE(error.find("Download request failed"), std::string::npos) << error;
    EXPECT_NE(error.find("http"), std::string::npos) << error;
    // An https-to-http redirect fails, and the plain server never sees a request.
    EXPECT_TRUE(plain.requests().empty());
  }
  {
    Fixture f(1000);  // the system's roots do not know the test certificate
    std::string error = error_of(f.download(f.pin(tls->url("/m.bin"), *content)));
    EXPECT_NE(error.find("Download request failed"), std::string::npos) << error;
    // A failed handshake leaves no partial file.
    EXPECT_FALSE(fs::exists(f.partial()));
  }
}

TEST(VolumeSpace, ReportsFreeBytesOrTheSystemError) {
  auto space = volume_available_space(test_temp_dir());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0u);
  // A folder that does not exist gives an error, not zero.
  EXPECT_FALSE(volume_available_space("/nonexistent/folder").has_value());
}

}  // namespace
}  // namespace tamberlin
