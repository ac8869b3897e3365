#include "download/fetch_list.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/blocklist.h"
#include "platform/profile.h"
#include "download/download_process.h"
#include "testutil/child.h"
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

std::string parseError(std::string_view body) {
  auto list = parseList(body);
  return list ? "(accepted)" : list.error().text;
}

// The download as the tool runs it, in its own process, with the platform's
// libraries.
class FetchListTest : public testutil::TlsServerTest {
 protected:
  static DownloadSettings settings() {
    DownloadSettings s;
    s.image = TARVO_BUILD_DIR "/tarvo-velmar";
    s.curlLibrary = hostProfile().curlLibrary;
    s.caFile = pki_.caFile;
    return s;
  }
  static DownloadSettings settingsFor(const TlsTestServer& server) {
    DownloadSettings s = settings();
    s.url = server.url();
    return s;
  }
};

TEST_F(FetchListTest, ReturnsTheBodyWithItsDomains) {
  const std::string list = validList();
  TlsTestServer server(good_, answer(httpResponse("200 OK", {"Content-Type: text/plain"}, list)));
  auto body = fetchList(settingsFor(server));
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(body->text(), list);
  EXPECT_EQ(*body, parseList(list).value());
}

TEST_F(FetchListTest, BodySizeAroundTheCap) {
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

TEST_F(FetchListTest, BodiesThatAreNotAListFailInParseList) {
  const std::string bodies[] = {"", "0.0.0.0 ads.example.com\n", "\xEF\xBB\xBF" + validList(),
                                "# Domains: 10001\n" + entries(10000)};
  for (const std::string& list : bodies) {
    TlsTestServer server(good_, answer(httpResponse("200 OK", {}, list)));
    auto body = fetchList(settingsFor(server));
    ASSERT_FALSE(body) << list.substr(0, 40);
    EXPECT_EQ(body.error().text, parseError(list)) << list.substr(0, 40);
  }
}

// The caller's environment reaches neither libcurl nor OpenSSL. (OPENSSL_CONF
// cannot be shown here: this test program has set OpenSSL up already, with
// its own configuration; the end-to-end update scenario shows it.)
TEST_F(FetchListTest, TheEnvironmentHasNoEffect) {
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

// ---- the download process ------------------------------------------------

using DownloadProcessTest = FetchListTest;

#ifdef __linux__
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

// A file's whole text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The one child of this process: the download process while it runs.
int onlyChild() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // pid (name) state ppid ...: the name may hold anything but ends at the last ')'.
    const std::string stat = slurp(entry.path().string() + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    std::istringstream(stat.substr(end + 1)) >> state >> parent;
    if (parent == ::getpid()) return std::stoi(name);
  }
  return 0;
}

// What /proc shows of a live process.
struct Inspected {
  std::map<std::string, std::string> status;
  std::string exe, maps, environ, cmdline;
  std::map<int, std::string> fds;  // descriptor: what it refers to
};

Inspected inspect(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Inspected in;
  in.status = processStatus(pid);
  std::error_code ec;
  in.exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
  in.maps = slurp(dir + "/maps");
  in.environ = slurp(dir + "/environ");
  in.cmdline = slurp(dir + "/cmdline");
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/fd", ec))
    in.fds[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), ec).string();
  return in;
}

TEST_F(DownloadProcessTest, IsAFreshImageThatInheritsNothing) {
  // What the tool holds when it starts the process, none of which may reach
  // it: a mapping of its own; a file and a pipe open without close-on-exec,
  // the file also as standard input; a blocked signal, and ignored ones (the
  // suite ignores SIGPIPE).
  const int region = ::memfd_create("tarvo-parent-region", 0);
  ASSERT_GE(region, 0);
  ASSERT_EQ(::ftruncate(region, 4096), 0);
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, region, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::string marker = pki_.dir + "/inherited-descriptor";
  const int inherited = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(inherited, 0) << marker;
  const std::string markerPath = std::filesystem::canonical(marker).string();
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const int savedInput = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(::dup2(inherited, 0), 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  const auto usr2 = std::signal(SIGUSR2, SIG_IGN);

  // The server holds the request unanswered while it looks at the download
  // process, then answers 503.
  Inspected seen;
  std::string url;
  auto body = [&] {
    TlsTestServer server(good_, [&](Connection& c) {
      seen = inspect(onlyChild());
      c.send(httpResponse("503 Service Unavailable", {}, ""));
      c.waitForClose(std::chrono::seconds(10));
    });
    url = server.url();
    DownloadSettings s = settings();
    s.url = url;
    return fetchList(s);
  }();
  std::signal(SIGUSR2, usr2);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::dup2(savedInput, 0);
  ::close(savedInput);
  ::close(inherited);
  const std::string leakedPipe = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leaked[0])).string();
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::munmap(mapped, 4096);
  ::close(region);

  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "HTTP 503");  // the server's answer came back through the pipe
  // The tool's executable started afresh: not this test program, none of its
  // mappings, its own arguments and an environment of one variable.
  EXPECT_EQ(seen.exe, std::filesystem::canonical(TARVO_BUILD_DIR "/tarvo-velmar").string());
  EXPECT_NE(seen.exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_THAT(seen.maps, HasSubstr(seen.exe));  // the map was read
  EXPECT_THAT(seen.maps, Not(HasSubstr("tarvo-parent-region")));
  EXPECT_THAT(seen.cmdline, StartsWith(std::string(kDownloadProcessName) + '\0' + "url=" + url + '\0'));
  EXPECT_EQ(seen.environ, std::string("OPENSSL_CONF=/dev/null") + '\0');
  // The null device on the standard streams and the report pipe on 3; every
  // other descriptor is one of libcurl's sockets.
  EXPECT_EQ(seen.fds[0], "/dev/null");
  EXPECT_EQ(seen.fds[1], "/dev/null");
  EXPECT_EQ(seen.fds[2], "/dev/null");
  EXPECT_THAT(seen.fds[3], StartsWith("pipe:["));
  EXPECT_NE(seen.fds[3], leakedPipe);
  for (const auto& [fd, target] : seen.fds) {
    if (fd > 3) {
      EXPECT_THAT(target, StartsWith("socket:[")) << fd;
    }
  }

  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    EXPECT_EQ(seen.status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(seen.status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(seen.status["Groups"], "");
    EXPECT_EQ(seen.status["CapPrm"], "0000000000000000");
    EXPECT_EQ(seen.status["CapEff"], "0000000000000000");
  } else {
    const std::string uid = std::to_string(::getuid());
    EXPECT_EQ(seen.status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  }
  EXPECT_EQ(seen.status["NoNewPrivs"], "1");
  // No signal blocked, and every disposition a program may set at its
  // default; the few signals the C library keeps for itself (from 32 up to
  // SIGRTMIN) cannot be set, and keep whatever they had.
  std::uint64_t reserved = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= std::uint64_t{1} << (sig - 1);
  EXPECT_EQ(std::stoull(seen.status["SigBlk"], nullptr, 16), 0u) << seen.status["SigBlk"];
  EXPECT_EQ(std::stoull(seen.status["SigIgn"], nullptr, 16) & ~reserved, 0u) << seen.status["SigIgn"];
}
#endif

// The shape that breaks a fork without an exec: another thread of the tool
// holds a lock (its own, and now and then the allocator's) at the moment
// the download process starts. A new image owes nothing to that state.
TEST_F(FetchListTest, AThreadHoldingALockAtTheStartDoesNotMatter) {
  std::mutex lock;
  std::atomic<bool> holding{false}, stop{false};
  std::thread busy([&] {
    std::lock_guard<std::mutex> hold(lock);
    holding = true;
    volatile char sink = 0;
    for (std::size_t n = 1; !stop; n = n % 65536 + 1) sink = std::vector<char>(n * 16, 'x').back();
    (void)sink;
  });
  while (!holding) std::this_thread::yield();
  const std::string list = validList();
  TlsTestServer server(good_, answer(httpResponse("200 OK", {}, list)));
  auto body = fetchList(settingsFor(server));
  stop = true;
  busy.join();
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(body->text(), list);
}

TEST_F(FetchListTest, AnImageThatCannotBeStarted) {
  TlsTestServer server(good_, answer(httpResponse("200 OK", {}, validList())));
  DownloadSettings s = settingsFor(server);
  s.image = pki_.dir + "/no-such-program";
  auto body = fetchList(s);
  server.stop();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "posix_spawn " + s.image + ": no such file or directory");
  EXPECT_EQ(server.connections(), 0);
}

// Whether this process has no child left, ended or not.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG | WUNTRACED) == -1 && errno == ECHILD; }

// The download with a stand-in for libcurl, which acts before any connection.
DownloadSettings withStandIn(const char* library) {
  DownloadSettings s;
  s.image = TARVO_BUILD_DIR "/tarvo-velmar";
  s.url = "https://127.0.0.1:9/tarvo-velmar/hosts.txt";
  s.curlLibrary = library;
  return s;
}

// Any program of the download's user may kill it or stop it.
TEST_F(DownloadProcessTest, AKilledProcessIsAFailure) {
  DownloadSettings s = withStandIn(TARVO_CURL_KILLED);
  auto body = fetchList(s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "el proceso de descarga terminó con error: signal: killed");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(DownloadProcessTest, AStoppedProcessIsEndedAtTheLastResortDeadline) {
  // A stopped process keeps neither its own deadline nor libcurl's.
  DownloadSettings s = withStandIn(TARVO_CURL_STOPPED);
  s.overallTimeout = 1s;
  s.grace = 500ms;
  auto body = fetchList(s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "el proceso de descarga no terminó a tiempo");
  EXPECT_TRUE(noChildLeft());
}

// Processes that the download process leaves behind, stopped or not, hold
// the report pipe open: the run neither waits for them nor leaves them.
TEST_F(DownloadProcessTest, WhatTheProcessLeavesBehindEndsWithIt) {
  DownloadSettings s = withStandIn(TARVO_CURL_LINGERING);
  auto body = fetchList(s);
  ASSERT_FALSE(body);
  int first = 0, second = 0;
  ASSERT_EQ(std::sscanf(body.error().text.c_str(), "lingering %d %d", &first, &second), 2) << body.error().text;
  EXPECT_TRUE(noChildLeft());
  // Ended, and reaped by whoever took them over: gone within moments.
  for (const int pid : {first, second}) {
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << pid;
  }
}

TEST_F(DownloadProcessTest, ALibcurlThatCannotBeLoaded) {
  TlsTestServer server(good_, answer(httpResponse("200 OK", {}, validList())));
  DownloadSettings s = settingsFor(server);
  s.curlLibrary = "libcurl-tarvo-missing.so.4";
  auto body = fetchList(s);
  server.stop();
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().text, StartsWith("libcurl no disponible: " + s.curlLibrary));
  EXPECT_EQ(server.connections(), 0);
}

// A libcurl without an option the download sets is named for what it is,
// before any of its functions is used.
TEST_F(DownloadProcessTest, ALibcurlTooOld) {
  TlsTestServer server(good_, answer(httpResponse("200 OK", {}, validList())));
  DownloadSettings s = settingsFor(server);
  s.curlLibrary = TARVO_CURL_OLD;
  auto body = fetchList(s);
  server.stop();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "libcurl demasiado antigua: 7.79.1 (se necesita 7.84.0 o posterior)");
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

}  // namespace
}  // namespace tarvo
