#include "services/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <pwd.h>
#include <sys/wait.h>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/blocklist.h"
#include "services/download_report.h"
#include "services/transfer.h"
#include "services/unprivileged.h"
#include "testutil/child.h"
#include "testutil/tls_test_server.h"

namespace tarvo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::Connection;
using testutil::httpResponse;
using testutil::TlsTestServer;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

// n distinct entry lines.
std::string entries(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "0.0.0.0 d" + std::to_string(i) + ".example.com\n";
  return s;
}

// "# Domains: n" and n distinct entries.
std::string validList(std::size_t n = 10000) {
  return "# Domains: " + std::to_string(n) + "\n" + entries(n);
}

// The list padded with comment lines to exactly `size` bytes.
std::string listOfSize(std::string list, std::size_t size) {
  while (list.size() < size) {
    std::size_t line = std::min<std::size_t>(size - list.size(), 4096);
    if (size - list.size() - line == 1) --line;  // leave room for a whole "#\n"
    list += "#" + std::string(line - 2, 'x') + "\n";
  }
  return list;
}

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

std::string parseError(std::string_view body) {
  auto list = parseList(body);
  return list ? "(accepted)" : list.error().text;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // the server writes to clients that hung up
    setupError_ = pki_.create(TARVO_BUILD_DIR);
    if (!setupError_.empty()) return;
    good_ = testutil::makeServerContext(pki_.hostCert, pki_.hostKey);
    wrongHost_ = testutil::makeServerContext(pki_.wrongCert, pki_.wrongKey);
    oldTls_ = testutil::makeServerContext(pki_.hostCert, pki_.hostKey, TLS1_1_VERSION);
    if (!good_ || !wrongHost_ || !oldTls_) setupError_ = "server contexts";
  }
  static void TearDownTestSuite() {
    SSL_CTX_free(good_);
    SSL_CTX_free(wrongHost_);
    SSL_CTX_free(oldTls_);
    pki_.remove();
  }
  void SetUp() override { ASSERT_EQ(setupError_, ""); }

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

  // A server that sends one fixed answer and then waits for the client to hang up.
  static TlsTestServer::Handler answer(std::string response) {
    return [response = std::move(response)](Connection& c) {
      c.send(response);
      c.waitForClose();
    };
  }

  static inline testutil::TestPki pki_;
  static inline std::string setupError_;
  static inline SSL_CTX* good_ = nullptr;
  static inline SSL_CTX* wrongHost_ = nullptr;
  static inline SSL_CTX* oldTls_ = nullptr;
};

TEST(DownloadSettingsTest, DefaultsAreTheProductionLimits) {
  DownloadSettings s;
  EXPECT_EQ(s.url, hostProfile().listUrl);
  EXPECT_EQ(s.connectTimeout, 12s);
  EXPECT_EQ(s.handshakeTimeout, 12s);
  EXPECT_EQ(s.headerTimeout, 15s);
  EXPECT_EQ(s.overallTimeout, 50s);
  EXPECT_EQ(s.maxBody, std::size_t{16'777'217});
  EXPECT_EQ(s.caFile, "");
  EXPECT_EQ(s.grace, 5s);  // the process ends itself at 55 s; the tool waits until 60 s
}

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

// After setgroups(0), Linux lists no group and Darwin the effective one.
TEST(UnprivilegedTest, OnlyTheAccountsOwnGroupMayRemainListed) {
  constexpr gid_t own = 65534, other = 20;
  struct Case {
    std::vector<gid_t> groups;
    bool want;
  } cases[] = {
      {{}, true},
      {{own}, true},
      {{other}, false},
      {{0}, false},
      {{own, other}, false},
      {{other, own}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noSupplementaryGroups(c.groups, own), c.want) << ::testing::PrintToString(c.groups);
  }
}

TEST_F(DownloadTest, SendsExactlyTheFourHeaderLinesAndReturnsTheList) {
  const std::string list = validList();
  TlsTestServer server(good_, answer(httpResponse("200 OK", {"Content-Type: text/plain"}, list)));
  auto body = fetchList(settingsFor(server));
  server.stop();
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(body->text(), list);
  EXPECT_EQ(*body, parseList(list).value());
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

TEST_F(DownloadTest, GzipBodyIsDecodedBeforeTheCapAndTheCheck) {
  const std::string list = validList();
  {
    TlsTestServer server(good_, answer(httpResponse("200 OK", {"Content-Encoding: gzip"}, gzip(list))));
    auto body = fetchList(settingsFor(server));
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(body->text(), list);
  }
  {
    // A small compressed body that expands far beyond the cap.
    TlsTestServer server(good_, answer(httpResponse("200 OK", {"Content-Encoding: gzip"},
                                                gzip(std::string(64 * MiB, '\0')))));
    auto body = fetchList(settingsFor(server));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "lista demasiado grande");
  }
}

TEST_F(DownloadTest, BodySizeAroundTheCap) {
  const std::string exact = listOfSize(validList(), 16 * MiB);
  const std::string miscounted = listOfSize("# Domains: 10001\n" + entries(10000), 16 * MiB);
  ASSERT_EQ(exact.size(), 16'777'216u);
  ASSERT_EQ(miscounted.size(), 16'777'216u);
  struct Case {
    std::string name, body;
    std::optional<std::string> error;  // nullopt: the body comes back unchanged
  } cases[] = {
      {"exactly 16 MiB, valid", exact, std::nullopt},
      {"exactly 16 MiB, judged by parseList", miscounted, parseError(miscounted)},
      {"one byte over", exact + "#", "lista demasiado grande"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, answer(httpResponse("200 OK", {}, c.body)));
    auto body = fetchList(settingsFor(server));
    if (!c.error) {
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_TRUE(body->text() == c.body);
      EXPECT_EQ(body->size(), 10000u);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().text, *c.error);
    }
  }
}

TEST_F(DownloadTest, OverLongBodyIsCutAndTheRestLeftUnread) {
  // 20 MiB announced, 17 MiB sent, then nothing: a client that waited for the
  // rest would end in the overall timeout instead.
  TlsTestServer server(good_, [](Connection& c) {
    std::string head = httpResponse("200 OK", {"Content-Length: " + std::to_string(20 * MiB)}, "",
                                    /*withLength=*/false);
    if (c.send(head) && c.send(std::string(17 * MiB, '#'))) c.waitForClose();
  });
  auto body = fetchList(settingsFor(server));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "lista demasiado grande");
}

TEST_F(DownloadTest, BodiesThatAreNotAListFailInParseList) {
  const std::string bodies[] = {"", "0.0.0.0 ads.example.com\n", "\xEF\xBB\xBF" + validList(),
                                "# Domains: 10001\n" + entries(10000)};
  for (const std::string& list : bodies) {
    TlsTestServer server(good_, answer(httpResponse("200 OK", {}, list)));
    auto body = fetchList(settingsFor(server));
    ASSERT_FALSE(body) << list.substr(0, 40);
    EXPECT_EQ(body.error().text, parseError(list)) << list.substr(0, 40);
  }
}

TEST_F(DownloadTest, AnswersOtherThan200FailOnTheirHeader) {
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
    auto body = fetchList(settingsFor(*server));
    server->stop();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, fill(c.want, server->url("")));
    EXPECT_EQ(server->connections(), 1);  // nothing went to the new location
    EXPECT_EQ(server->requests().size(), 1u);
  }
  for (const char* status : {"204 No Content", "304 Not Modified"}) {
    TlsTestServer server(good_, answer(httpResponse(status, {}, "", /*withLength=*/false)));
    auto body = fetchList(settingsFor(server));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "HTTP " + std::string(status).substr(0, 3));
  }
}

TEST_F(DownloadTest, FailuresBeforeTheHeaderUseTheGetForm) {
  const std::string list = validList();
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
    auto body = fetchList(s);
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
  auto body = fetchList(s);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().text, StartsWith("Get \"" + s.url + "\": "));
}

// The chunked framing of a whole body: one chunk and the last chunk.
std::string chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + std::string(body) + "\r\n0\r\n\r\n";
}

TEST_F(DownloadTest, EveryFramingThatEndsTheBodyCleanlyIsAccepted) {
  const std::string list = validList();
  const std::string head = httpResponse("200 OK", {}, "", /*withLength=*/false);
  struct Case {
    std::string name, response;
    bool closeNotify;  // else the handler waits for the client to hang up
  } cases[] = {
      {"Content-Length", httpResponse("200 OK", {}, list), false},
      {"chunked", httpResponse("200 OK", {"Transfer-Encoding: chunked"}, "", false) + chunked(list), false},
      {"end of the connection, with close_notify", head + list, true},
      {"gzip, Content-Length", httpResponse("200 OK", {"Content-Encoding: gzip"}, gzip(list)), false},
      {"x-gzip, end of the connection with close_notify",
       httpResponse("200 OK", {"Content-Encoding: x-gzip"}, "", false) + gzip(list), true},
      {"identity coding", httpResponse("200 OK", {"Content-Encoding: identity"}, list), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, [&](Connection& conn) {
      conn.send(c.response);
      if (c.closeNotify) conn.closeNotify();
      conn.waitForClose();
    });
    auto body = fetchList(settingsFor(server));
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(body->text(), list);
  }
}

// Bodies that end early, whose end cannot be told, or that cannot be decoded.
// Each cut leaves only comment lines out, so what arrives is still a valid
// list: only the read error keeps it from being stored.
TEST_F(DownloadTest, FailuresWhileReadingTheBodyStandAlone) {
  const std::string list = validList() + "# comentario final uno\n# comentario final dos\n";
  const std::string cutList = list.substr(0, list.size() - 10);
  ASSERT_EQ(parseError(cutList), "(accepted)");
  const std::string packed = gzip(list);
  const std::string withoutTrailer = packed.substr(0, packed.size() - 8);  // CRC and size
  auto head = [](std::vector<std::string> headers) { return httpResponse("200 OK", headers, "", false); };
  const std::string length = "Content-Length: " + std::to_string(list.size());
  struct Case {
    std::string name, response;
    bool closeNotify;            // else a bare TCP close right after the response
    std::optional<std::string> want;  // nullopt: libcurl's own text
  } cases[] = {
      {"short of Content-Length, bare close", head({length}) + cutList, false, std::nullopt},
      {"short of Content-Length, close_notify", head({length}) + cutList, true, std::nullopt},
      {"chunked, cut before the last chunk",
       head({"Transfer-Encoding: chunked"}) + chunked(list).substr(0, list.size()), true, std::nullopt},
      {"end of the connection without close_notify", head({}) + list, false,
       "cuerpo cortado: conexión TLS cerrada sin close_notify"},
      {"gzip without its trailer, Content-Length of what is sent",
       httpResponse("200 OK", {"Content-Encoding: gzip"}, withoutTrailer), true, "flujo gzip incompleto"},
      {"gzip without its trailer, end of the connection with close_notify",
       head({"Content-Encoding: gzip"}) + withoutTrailer, true, "flujo gzip incompleto"},
      {"damaged gzip data",
       httpResponse("200 OK", {"Content-Encoding: gzip"}, packed.substr(0, 20) + std::string(2000, '\x55')), true,
       "datos gzip dañados"},
      {"bytes after the gzip stream", httpResponse("200 OK", {"Content-Encoding: gzip"}, packed + "más"), true,
       "datos tras el final del flujo gzip"},
      {"Content-Length too large to read", head({"Content-Length: 99999999999999999999"}) + list, true,
       "Content-Length inválido"},
      {"Content-Length with bytes after the digits",
       head({"Content-Length: " + std::to_string(cutList.size()) + "x"}) + list, true, "Content-Length inválido"},
      {"Content-Length with a sign", head({"Content-Length: +" + std::to_string(list.size())}) + list, true,
       "Content-Length inválido"},
      {"two Content-Lengths that differ",
       head({length, "Content-Length: " + std::to_string(cutList.size())}) + list, true,
       "Content-Length inválido"},
      {"a coding other than gzip", httpResponse("200 OK", {"Content-Encoding: br"}, list), true,
       "codificación de contenido no admitida: br"},
      {"gzip twice", httpResponse("200 OK", {"Content-Encoding: gzip, gzip"}, gzip(packed)), true,
       "codificación de contenido no admitida: gzip dos veces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, [&](Connection& conn) {
      conn.send(c.response);
      if (c.closeNotify) conn.closeNotify();
    });
    auto body = fetchList(settingsFor(server));
    ASSERT_FALSE(body);
    if (c.want) {
      EXPECT_EQ(body.error().text, *c.want);
    } else {
      EXPECT_THAT(body.error().text, Not(StartsWith("Get ")));
      EXPECT_THAT(body.error().text, Not(HasSubstr("127.0.0.1")));
      EXPECT_THAT(body.error().text, Not(StartsWith("HTTP ")));
      EXPECT_NE(body.error().text, "");
    }
  }
}

// The caller's environment reaches neither libcurl nor OpenSSL. (OPENSSL_CONF
// cannot be shown here: this test program has set OpenSSL up already, with
// its own configuration; the end-to-end update scenario shows it.)
TEST_F(DownloadTest, TheEnvironmentHasNoEffect) {
  // Run as root, the download is made as nobody: the key log's directory
  // must let it write there.
  const std::string keyLogDir = pki_.dir + "/keylog";
  std::filesystem::create_directories(keyLogDir);
  std::filesystem::permissions(keyLogDir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string keyLog = keyLogDir + "/keys.log";
  int deadPort;
  {
    TlsTestServer gone(good_, [](Connection&) {});
    deadPort = gone.port();
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort);
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"https_proxy", proxy}, {"HTTPS_PROXY", proxy},         {"ALL_PROXY", proxy},
      {"all_proxy", proxy},   {"http_proxy", proxy},          {"SSLKEYLOGFILE", keyLog},
      {"SSL_CERT_FILE", pki_.caFile}, {"SSL_CERT_DIR", pki_.dir}, {"CURL_CA_BUNDLE", pki_.caFile},
  };
  for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  const std::string list = validList();
  TlsTestServer server(good_, answer(httpResponse("200 OK", {}, list)));
  // Straight to the server, not through the proxy.
  auto body = fetchList(settingsFor(server));
  // The test CA is trusted only where the settings name it.
  DownloadSettings systemTrust = settingsFor(server);
  systemTrust.caFile.clear();
  auto untrusted = fetchList(systemTrust);
  for (const auto& variable : variables) ::unsetenv(variable.first.c_str());
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(body->text(), list);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text, StartsWith("Get \"" + server.url() + "\": "));
  EXPECT_NE(::access(keyLog.c_str(), F_OK), 0) << "a TLS key log was written";
}

TEST_F(DownloadTest, PhaseTimeouts) {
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
    auto body = fetchList(s);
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
    auto body = fetchList(s);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, StartsWith("Get \"" + server.url() + "\": TLS handshake timed out"));
  }
  {
    // The request is read, but no header ever comes.
    TlsTestServer server(good_, [](Connection& c) { c.waitForClose(); });
    DownloadSettings s = settingsFor(server);
    s.headerTimeout = 1s;
    auto body = fetchList(s);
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
    auto body = fetchList(s);
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, Not(StartsWith("Get ")));
    EXPECT_THAT(body.error().text, HasSubstr("timed out"));
  }
}

// ---- the download process ------------------------------------------------

// Fields of /proc/<pid>/status, by name.
std::map<std::string, std::string> processStatus(int pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// A server that holds the request unanswered while `whileHeld` looks at the
// download process, then answers 503.
class DownloadProcessTest : public DownloadTest {
 protected:
  struct Held {
    std::atomic<int> pid{0};
    std::function<void(int pid)> whileHeld;
  };

  Result<DomainList> fetchHeld(Held& held, DownloadSettings* adjust = nullptr) {
    TlsTestServer server(good_, [&](Connection& c) {
      held.whileHeld(held.pid);
      c.send(httpResponse("503 Service Unavailable", {}, ""));
      c.waitForClose(std::chrono::seconds(10));
    });
    DownloadSettings s = adjust != nullptr ? *adjust : DownloadSettings{};
    s.url = server.url();
    s.caFile = pki_.caFile;
    s.onStarted = [&](int pid) { held.pid = pid; };
    return fetchList(s);
  }
};

#ifdef __linux__
TEST_F(DownloadProcessTest, RunsWithoutPrivilegesAndStreams) {
  // The suite ignores SIGPIPE, and a file of the tool's is open when the
  // process forks, above the standard streams and as standard input too
  // (whatever this test was started with): none of it may reach the process.
  ASSERT_NE(processStatus(::getpid())["SigIgn"], "0000000000000000");
  const std::string marker = pki_.dir + "/inherited-descriptor";
  const int inherited = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(inherited, 0) << marker;
  const std::string markerPath = std::filesystem::canonical(marker).string();
  const int savedInput = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(::dup2(inherited, 0), 0);

  std::map<std::string, std::string> status;
  std::string in, out, err;
  std::vector<std::string> targets;
  Held held;
  held.whileHeld = [&](int pid) {
    status = processStatus(pid);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    in = std::filesystem::read_symlink(fds + "/0", ec).string();
    out = std::filesystem::read_symlink(fds + "/1", ec).string();
    err = std::filesystem::read_symlink(fds + "/2", ec).string();
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec))
      targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  };
  auto body = fetchHeld(held);
  ::dup2(savedInput, 0);
  ::close(savedInput);
  ::close(inherited);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "HTTP 503");  // the server's answer came back through the pipe
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(status["Groups"], "");
    EXPECT_EQ(status["CapPrm"], "0000000000000000");
    EXPECT_EQ(status["CapEff"], "0000000000000000");
  } else {
    const std::string uid = std::to_string(::getuid());
    EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  }
  EXPECT_EQ(status["NoNewPrivs"], "1");
  // Every disposition a program may set is back to the default; the few
  // signals the C library keeps for itself (from 32 up to SIGRTMIN) cannot be
  // set, and keep whatever the process that started the tests gave them.
  std::uint64_t reserved = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= std::uint64_t{1} << (sig - 1);
  EXPECT_EQ(std::stoull(status["SigIgn"], nullptr, 16) & ~reserved, 0u) << status["SigIgn"];
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_THAT(targets, Contains("/dev/null"));  // the listing was read
  EXPECT_THAT(targets, Not(Contains(markerPath)));
}
#endif

TEST_F(DownloadProcessTest, AKilledProcessIsAFailure) {
  Held held;
  held.whileHeld = [](int pid) { ::kill(pid, SIGKILL); };
  auto body = fetchHeld(held);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "el proceso de descarga terminó con error: signal: killed");
}

TEST_F(DownloadProcessTest, AProcessThatNeverEndsIsGivenUpAtTheLastResortDeadline) {
  // A stopped process keeps neither its own deadline nor libcurl's.
  Held held;
  held.whileHeld = [](int pid) { ::kill(pid, SIGSTOP); };
  DownloadSettings s;
  s.overallTimeout = 1s;
  s.grace = 500ms;
  auto body = fetchHeld(held, &s);
  // Ours to end, as the tool's parent: fetchList never signals it.
  ::kill(held.pid, SIGKILL);
  ::waitpid(held.pid, nullptr, 0);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "el proceso de descarga no terminó a tiempo");
}

TEST_F(DownloadProcessTest, ALibraryThatCannotBeLoaded) {
  struct Case {
    std::string DownloadSettings::*library;
    std::string name, want;
  } cases[] = {
      {&DownloadSettings::curlLibrary, "libcurl-tarvo-missing.so.4", "libcurl no disponible: "},
      // This binary links zlib itself: a lookup among the process's own
      // symbols would find every function there, and the download go on.
      {&DownloadSettings::zlibLibrary, "libz-tarvo-missing.so.1", "zlib no disponible: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(good_, answer(httpResponse("200 OK", {}, validList())));
    DownloadSettings s = settingsFor(server);
    s.*c.library = c.name;
    auto body = fetchList(s);
    server.stop();
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().text, StartsWith(c.want + c.name));
    EXPECT_EQ(server.connections(), 0);
  }
}

// A libcurl without an option the download sets is named for what it is,
// before any of its functions is used.
TEST_F(DownloadProcessTest, ALibcurlTooOld) {
  TlsTestServer server(good_, answer(httpResponse("200 OK", {}, validList())));
  DownloadSettings s = settingsFor(server);
  s.curlLibrary = TARVO_OLD_CURL;
  auto body = fetchList(s);
  server.stop();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "libcurl demasiado antigua: 7.79.1 (se necesita 7.87.0 o posterior)");
  EXPECT_EQ(server.connections(), 0);
}

#ifdef __linux__
TEST_F(DownloadProcessTest, WithoutTheUnprivilegedUserRootDoesNotDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root drops to nobody";
  TlsTestServer server(good_, answer(httpResponse("200 OK", {}, validList())));
  // A user database of root alone, and no other source of users (the
  // systemd module makes up a nobody of its own).
  const std::string passwd = pki_.dir + "/passwd", nsswitch = pki_.dir + "/nsswitch.conf";
  std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(nsswitch) << "passwd: files\ngroup: files\n";
  const std::string findings = testutil::inChild(true, [&](testutil::Findings& f) {
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      f.expect(false, "bind mounts over /etc");
      return;
    }
    auto body = fetchList(settingsFor(server));
    f.expect(!body && body.error().text == "no existe el usuario nobody",
             body ? "downloaded" : body.error().text);
  });
  server.stop();
  EXPECT_EQ(findings, "");
  EXPECT_EQ(server.connections(), 0);
}
#endif

// The pipe between the download process and the tool, with a writer that
// follows the frame or does not.
TEST(DownloadReportTest, FramesAndWhatIsRefused) {
  constexpr std::size_t cap = 16;
  auto frame = [](char kind, std::uint64_t size, std::string_view payload) {
    std::string out(1, kind);
    for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<char>(size & 0xff));
    return out + std::string(payload);
  };
  struct Case {
    std::string name, bytes;
    std::string want;  // "body:<payload>", or the error's text: the one sent, or the refusal
  } cases[] = {
      {"a body at the cap", frame('B', 16, std::string(16, 'x')), "body:" + std::string(16, 'x')},
      {"an empty body", frame('B', 0, ""), "body:"},
      {"an error", frame('E', 8, "HTTP 503"), "HTTP 503"},
      {"a body one byte over the cap", frame('B', 17, std::string(17, 'x')), std::string(kBadReport)},
      {"a length far over the cap", frame('B', ~std::uint64_t{0}, "x"), std::string(kBadReport)},
      {"a cut header", frame('B', 3, "").substr(0, 5), std::string(kBadReport)},
      {"a cut payload", frame('B', 3, "ab"), std::string(kBadReport)},
      {"bytes after the frame", frame('B', 2, "abc"), std::string(kBadReport)},
      {"an unknown kind", frame('X', 2, "ab"), std::string(kBadReport)},
      {"nothing", "", std::string(kBadReport)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    auto report = receiveReport(fds[0], cap, std::chrono::steady_clock::now() + 5s);
    ::close(fds[0]);
    std::string got = report ? "body:" + *report : report.error().text;
    EXPECT_EQ(got, c.want);
  }
  {
    // A writer that keeps the pipe open and says nothing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto report = receiveReport(fds[0], cap, std::chrono::steady_clock::now() + 200ms);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text, kReportLate);
  }
  {
    // What sendReport writes is what receiveReport reads.
    for (const Result<std::string>& sent : {Result<std::string>("lista"), Result<std::string>(fail("causa"))}) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ASSERT_TRUE(sendReport(fds[1], sent));
      ::close(fds[1]);
      auto report = receiveReport(fds[0], cap, std::chrono::steady_clock::now() + 5s);
      ::close(fds[0]);
      ASSERT_EQ(report.has_value(), sent.has_value());
      EXPECT_EQ(sent ? *report : report.error().text, sent ? *sent : sent.error().text);
    }
  }
}

}  // namespace
}  // namespace tarvo
