#include "download/exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/blocklist.h"
#include "formats/text.h"
#include "platform/profile.h"
#include "testutil/lists.h"
#include "testutil/tls_test_server.h"

namespace tarvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::Connection;
using testutil::httpResponse;
using testutil::TlsTestServer;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

std::string gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The exchange run here, in the test process, with the system's libcurl.
class ExchangeTest : public testutil::TlsServerTest {
 protected:
  static void SetUpTestSuite() {
    TlsServerTest::SetUpTestSuite();
    Result<CurlLibrary> loaded = loadCurlLibrary(hostProfile().curlLibrary);
    if (loaded) {
      curl_ = *loaded;
    } else if (setupError_.empty()) {
      setupError_ = loaded.error().text;
    }
  }

  // Short limits so that the timeout cases stay quick.
  DownloadSettings settingsFor(const TlsTestServer& server) const {
    DownloadSettings s;
    s.url = server.url();
    s.caFile = pki_.caFile;
    s.connectTimeout = 5s;
    s.handshakeTimeout = 5s;
    s.headerTimeout = 5s;
    s.overallTimeout = 20s;
    return s;
  }

  // The body as a plain string, for comparisons.
  static Result<std::string> get(const DownloadSettings& settings) {
    Result<LargeString> body = exchange(curl_, settings);
    if (!body) return fail(body.error());
    return std::string(body->data(), body->size());
  }

  static inline CurlLibrary curl_{};
};

TEST(GetErrorTest, QuotesTheUrlWithEscapes) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://a.example/x", R"(Get "https://a.example/x": cause)"},
      {"/a\"b\\c", R"(Get "/a\"b\\c": cause)"},
      {"/a\tb\nc\rd", R"(Get "/a\tb\nc\rd": cause)"},
      {"/a\x01\x7f", R"(Get "/a\x01\x7f": cause)"},
      {"/a\xc2\x85" "b", R"(Get "/a\u0085b": cause)"},
      {"/ñandú", R"(Get "/ñandú": cause)"},
  };
  for (const Case& c : cases) EXPECT_EQ(getError(c.url, "cause").text, c.want) << c.url;
}

TEST_F(ExchangeTest, SendsExactlyTheFourHeaderLinesAndReturnsTheBody) {
  const std::string list = testutil::makeList(10000);
  TlsTestServer server(good_, answer(httpResponse("200 OK", {"Content-Type: text/plain"}, list)));
  auto body = get(settingsFor(server));
  server.stop();
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, list);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /tarvo-velmar/hosts.txt HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
            "User-Agent: Tarvo-Velmar-Mac/0.3\r\n"
            "Accept: text/plain\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ExchangeTest, GzipBodyIsDecodedBeforeTheCap) {
  const std::string list = testutil::makeList(10000);
  {
    TlsTestServer server(good_, answer(httpResponse("200 OK", {"Content-Encoding: gzip"}, gzip(list))));
    auto body = get(settingsFor(server));
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, list);
  }
  {
    // A small compressed body that expands far beyond the cap.
    TlsTestServer server(good_, answer(httpResponse("200 OK", {"Content-Encoding: gzip"},
                                                gzip(std::string(64 * MiB, '\0')))));
    const DownloadSettings s = settingsFor(server);
    auto body = get(s);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_TRUE(*body == std::string(s.maxBody, '\0'));
  }
}

TEST_F(ExchangeTest, OverLongBodyIsCutAndTheRestLeftUnread) {
  // 20 MiB announced, 17 MiB sent, then nothing: a client that waited for the
  // rest would end in the overall timeout instead.
  TlsTestServer server(good_, [](Connection& c) {
    std::string head = httpResponse("200 OK", {"Content-Length: " + std::to_string(20 * MiB)}, "",
                                    /*withLength=*/false);
    if (c.send(head) && c.send(std::string(17 * MiB, '#'))) c.waitForClose();
  });
  const DownloadSettings s = settingsFor(server);
  auto body = get(s);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_TRUE(*body == std::string(s.maxBody, '#'));
}

TEST_F(ExchangeTest, AnswersOtherThan200FailOnTheirHeader) {
  struct Case {
    std::string status;
    std::vector<std::string> headers;
    std::string want;  // "%u" stands for the server's own URL prefix
  } cases[] = {
      {"302 Found", {"Location: %u/elsewhere"}, "Get \"%u/elsewhere\": redirección no permitida"},
      {"301 Moved Permanently", {"Location:   /otra  "}, R"(Get "/otra": redirección no permitida)"},
      {"303 See Other", {"location: /a\"b\\c\td"}, R"(Get "/a\"b\\c\td": redirección no permitida)"},
      {"307 Temporary Redirect", {"LOCATION: https://x.example/"},
       R"(Get "https://x.example/": redirección no permitida)"},
      {"308 Permanent Redirect", {"Location: /uno", "Location: /dos"},
       R"(Get "/uno": redirección no permitida)"},
      {"301 Moved Permanently", {}, "HTTP 301"},
      {"302 Found", {"Location:"}, "HTTP 302"},
      {"300 Multiple Choices", {"Location: /otra"}, "HTTP 300"},
      {"404 Not Found", {}, "HTTP 404"},
      {"503 Service Unavailable", {}, "HTTP 503"},
      {"201 Created", {}, "HTTP 201"},
  };
  auto fill = [](std::string s, const std::string& prefix) {
    if (auto at = s.find("%u"); at != std::string::npos) s.replace(at, 2, prefix);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The answer announces a body it never sends: reading it would hang.
    std::optional<TlsTestServer> server;
    server.emplace(good_, [&](Connection& conn) {
      std::vector<std::string> headers;
      for (const std::string& h : c.headers) headers.push_back(fill(h, server->url("")));
      headers.push_back("Content-Length: 100");
      conn.send(httpResponse(c.status, headers, "", /*withLength=*/false));
      conn.waitForClose();
    });
    auto body = get(settingsFor(*server));
    server->stop();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, fill(c.want, server->url("")));
    EXPECT_EQ(server->connections(), 1);  // nothing went to the new location
    EXPECT_EQ(server->requests().size(), 1u);
  }
  for (const char* status : {"204 No Content", "304 Not Modified"}) {
    TlsTestServer server(good_, answer(httpResponse(status, {}, "", /*withLength=*/false)));
    auto body = get(settingsFor(server));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "HTTP " + std::string(status).substr(0, 3));
  }
}

// A Location header reaches the error text, which the tool prints: a
// hostile server gets neither a terminal control through nor a line as long
// as its header.
TEST_F(ExchangeTest, ServerTextIsEscapedAndCut) {
  const std::string longValue(90 * 1024, 'z');
  const std::string cutValue = std::string(kMaxOutsideText - 3, 'z') + "…";
  struct Case {
    std::string name, status, header, want;
  } cases[] = {
      {"escape sequences in a Location", "302 Found", "Location: /a\x1b]0;t\x07\xc2\x9b" "b",
       R"(Get "/a\x1b]0;t\a\u009bb": redirección no permitida)"},
      {"a 90 KB Location", "302 Found", "Location: " + longValue,
       "Get \"" + cutValue + "\": redirección no permitida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, answer(httpResponse(c.status, {c.header}, "")));
    auto body = get(settingsFor(server));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, c.want);
  }
}

TEST_F(ExchangeTest, FailuresBeforeTheHeaderUseTheGetForm) {
  const std::string list = testutil::makeList(10000);
  struct Case {
    std::string name;
    SSL_CTX* ctx;
    TlsTestServer::Handler handler;
    bool systemTrust = false;
  } cases[] = {
      {"server offers nothing above TLS 1.1", oldTls_, answer(httpResponse("200 OK", {}, list))},
      {"certificate for another host", wrongHost_, answer(httpResponse("200 OK", {}, list))},
      {"certificate from a CA the system does not trust", good_,
       answer(httpResponse("200 OK", {}, list)), true},
      {"malformed answer", good_, answer("garbage\r\n\r\n")},
      {"connection closed without an answer", good_, [](Connection&) {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(c.ctx, c.handler);
    DownloadSettings s = settingsFor(server);
    if (c.systemTrust) s.caFile.clear();
    auto body = get(s);
    server.stop();
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, StartsWith("Get \"" + server.url() + "\": "));
    EXPECT_GT(body.error().text.size(), ("Get \"" + server.url() + "\": ").size());
    if (c.ctx != good_ || c.systemTrust) {
      // Refused in TLS: no request bytes ever reached the server.
      for (const std::string& request : server.requests()) EXPECT_EQ(request, "");
    }
    if (c.ctx == oldTls_) {
      EXPECT_EQ(server.failedHandshakes(), 1);
    }
  }
  // Nobody listening.
  int deadPort;
  {
    TlsTestServer gone(good_, [](Connection&) {});
    deadPort = gone.port();
  }
  DownloadSettings s;
  s.url = "https://127.0.0.1:" + std::to_string(deadPort) + "/tarvo-velmar/hosts.txt";
  auto body = get(s);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().text, StartsWith("Get \"" + s.url + "\": "));
}

// The chunked framing of a whole body: one chunk and the last chunk.
std::string chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + std::string(body) + "\r\n0\r\n\r\n";
}

// How the server ends the connection after its answer.
enum class End { waitForClient, closeNotify, bareClose };

TlsTestServer::Handler sendThenEnd(const std::string& response, End end) {
  return [response, end](Connection& conn) {
    conn.send(response);
    if (end == End::closeNotify) conn.closeNotify();
    if (end == End::waitForClient) conn.waitForClose();
  };
}

TEST_F(ExchangeTest, EveryFramingThatEndsTheBodyIsAccepted) {
  const std::string list = testutil::makeList(10000);
  const std::string head = httpResponse("200 OK", {}, "", /*withLength=*/false);
  struct Case {
    std::string name, response;
    End end;
  } cases[] = {
      {"Content-Length", httpResponse("200 OK", {}, list), End::waitForClient},
      {"chunked", httpResponse("200 OK", {"Transfer-Encoding: chunked"}, "", false) + chunked(list),
       End::waitForClient},
      {"end of the connection, with close_notify", head + list, End::closeNotify},
      // What libcurl takes for the end on every TLS back end it has: OpenSSL 3
      // and Secure Transport alike.
      {"end of the connection, without close_notify", head + list, End::bareClose},
      {"gzip, Content-Length", httpResponse("200 OK", {"Content-Encoding: gzip"}, gzip(list)), End::waitForClient},
      {"x-gzip, end of the connection with close_notify",
       httpResponse("200 OK", {"Content-Encoding: x-gzip"}, "", false) + gzip(list), End::closeNotify},
      {"gzip twice", httpResponse("200 OK", {"Content-Encoding: gzip, gzip"}, gzip(gzip(list))),
       End::waitForClient},
      {"identity coding", httpResponse("200 OK", {"Content-Encoding: identity"}, list), End::waitForClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, sendThenEnd(c.response, c.end));
    auto body = get(settingsFor(server));
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, list);
  }
}

// A body cut short of its framing, or that cannot be decoded, is a read
// error: libcurl's words alone.
TEST_F(ExchangeTest, FailuresWhileReadingTheBodyStandAlone) {
  const std::string list = testutil::makeList(10000);
  const std::string cutList = list.substr(0, list.size() - 10);
  const std::string packed = gzip(list);
  auto head = [](std::vector<std::string> headers) { return httpResponse("200 OK", headers, "", false); };
  const std::string length = "Content-Length: " + std::to_string(list.size());
  struct Case {
    std::string name, response;
    End end;
  } cases[] = {
      {"short of Content-Length, bare close", head({length}) + cutList, End::bareClose},
      {"short of Content-Length, close_notify", head({length}) + cutList, End::closeNotify},
      {"chunked, cut before the last chunk",
       head({"Transfer-Encoding: chunked"}) + chunked(list).substr(0, list.size()), End::closeNotify},
      {"damaged gzip data",
       httpResponse("200 OK", {"Content-Encoding: gzip"}, packed.substr(0, 20) + std::string(2000, '\x55')),
       End::closeNotify},
      {"bytes after the gzip stream", httpResponse("200 OK", {"Content-Encoding: gzip"}, packed + "más"),
       End::closeNotify},
      {"a coding it cannot decode", httpResponse("200 OK", {"Content-Encoding: br"}, list), End::closeNotify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, sendThenEnd(c.response, c.end));
    auto body = get(settingsFor(server));
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, Not(StartsWith("Get ")));
    EXPECT_THAT(body.error().text, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(body.error().text, Not(StartsWith("HTTP ")));
    EXPECT_NE(body.error().text, "");
  }
}

// What a cut leaves where neither framing nor coding marks the end — a
// connection closed without close_notify, which libcurl takes for the end,
// or a gzip stream cut short, which its decoder takes for whole — is never a
// list: the reader that fetchList applies refuses it.
TEST_F(ExchangeTest, ABodyCutWhereNothingMarksItsEndIsNoList) {
  const std::string list = testutil::makeList(10000);
  const std::string packed = gzip(list);
  const std::string half = packed.substr(0, packed.size() / 2);
  const std::string head = httpResponse("200 OK", {}, "", /*withLength=*/false);
  struct Case {
    std::string name, response;
  } cases[] = {
      {"end of the connection", head + list.substr(0, list.size() / 2)},
      {"gzip, Content-Length of what is sent", httpResponse("200 OK", {"Content-Encoding: gzip"}, half)},
      {"gzip, chunked", httpResponse("200 OK", {"Transfer-Encoding: chunked", "Content-Encoding: gzip"}, "", false) +
                            chunked(half)},
      {"gzip, end of the connection", httpResponse("200 OK", {"Content-Encoding: gzip"}, "", false) + half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, sendThenEnd(c.response, End::bareClose));
    auto body = get(settingsFor(server));
    if (body) {
      EXPECT_LT(body->size(), list.size());
      EXPECT_FALSE(parseList(*body));
    }
  }
}

TEST_F(ExchangeTest, PhaseTimeouts) {
  {
    // A listener whose accept queue is full drops every new SYN, so the TCP
    // connection never opens.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
      fillers.push_back(::socket(AF_INET, SOCK_STREAM, 0));
      ::fcntl(fillers.back(), F_SETFL, O_NONBLOCK);
      ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    pollfd first{fillers[0], POLLOUT, 0};
    ASSERT_EQ(::poll(&first, 1, 5000), 1);  // the one queued connection is up
    DownloadSettings s;
    s.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/tarvo-velmar/hosts.txt";
    s.caFile = pki_.caFile;
    s.connectTimeout = 1s;
    auto body = get(s);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, StartsWith("Get \"" + s.url + "\": Connection timed out"));
  }
  {
    // TCP accepted, but the handshake never answered.
    TlsTestServer server(nullptr, [](Connection& c) { c.waitForClose(); });
    DownloadSettings s = settingsFor(server);
    s.handshakeTimeout = 1s;
    auto body = get(s);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, StartsWith("Get \"" + server.url() + "\": TLS handshake timed out"));
  }
  {
    // The request is read, but no header ever comes.
    TlsTestServer server(good_, [](Connection& c) { c.waitForClose(); });
    DownloadSettings s = settingsFor(server);
    s.headerTimeout = 1s;
    auto body = get(s);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, StartsWith("Get \"" + server.url() + "\": "));
    EXPECT_THAT(body.error().text, HasSubstr("awaiting response headers"));
  }
  {
    // The header at once, then the body one byte at a time.
    TlsTestServer server(good_, [](Connection& c) {
      if (!c.send(httpResponse("200 OK", {"Content-Length: 1000000"}, "", false))) return;
      for (int i = 0; i < 600 && !c.stopping(); ++i) {
        if (!c.send("#")) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    DownloadSettings s = settingsFor(server);
    s.overallTimeout = 2s;
    auto body = get(s);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, Not(StartsWith("Get ")));
    EXPECT_THAT(body.error().text, HasSubstr("timed out"));
  }
}

#ifdef __APPLE__
// Apple's libcurl offers Secure Transport beside its default, LibreSSL, and
// the download asks for it: the system's own trust verifies the server.
TEST_F(ExchangeTest, OnAMacTheSystemsOwnTrustVerifies) { EXPECT_TRUE(curl_.systemTrust); }
#endif

// The options the exchange sets, through a curl_easy_setopt that records
// each and passes it on to the loaded library's.
std::vector<CURLoption> optionsSet;
CURLcode (*loadedSetopt)(CURL*, CURLoption, ...) = nullptr;
CURLcode recordingSetopt(CURL* easy, CURLoption option, ...) {
  optionsSet.push_back(option);
  va_list args;
  // After an enum, as libcurl's own curl_easy_setopt reads its value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  va_start(args, option);
#pragma GCC diagnostic pop
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = loadedSetopt(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = loadedSetopt(easy, option, va_arg(args, void*));  // data and functions alike
  } else {
    rc = loadedSetopt(easy, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return rc;
}

// A libcurl older than CURLOPT_QUICK_EXIT (macOS 13.0 to 13.2 ship 7.84 to
// 7.86) is not given it, and downloads all the same.
TEST_F(ExchangeTest, AnOlderLibcurlIsGivenTheOptionsItHas) {
  const std::string list = testutil::makeList(10000);
  for (const unsigned version : {0x075400u, 0x075600u, 0x075700u}) {  // 7.84.0, 7.86.0, 7.87.0
    SCOPED_TRACE(version);
    CurlLibrary older = curl_;
    older.version = version;
    loadedSetopt = curl_.easySetopt;
    older.easySetopt = &recordingSetopt;
    optionsSet.clear();
    TlsTestServer server(good_, answer(httpResponse("200 OK", {}, list)));
    auto body = exchange(older, settingsFor(server));
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(std::string_view(*body), list);
    EXPECT_EQ(std::count(optionsSet.begin(), optionsSet.end(), CURLOPT_QUICK_EXIT), version >= 0x075700u ? 1 : 0);
  }
}

}  // namespace
}  // namespace tarvo
