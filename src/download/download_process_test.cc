#include "download/download_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/report.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr char kProgram[] = TARVO_BUILD_DIR "/tarvo-velmar";

DownloadSettings sampleSettings() {
  DownloadSettings s;
  s.url = "https://lists.example/tarvo-velmar/hosts.txt";
  s.connectTimeout = 1s;
  s.handshakeTimeout = 2s;
  s.headerTimeout = 3s;
  s.overallTimeout = 4s;
  s.maxBody = 1234;
  s.caFile = "/tmp/ca file.pem";
  s.curlLibrary = "libcurl.so.4";
  return s;
}

std::vector<const char*> pointers(const std::vector<std::string>& args) {
  std::vector<const char*> out;
  for (const std::string& a : args) out.push_back(a.c_str());
  return out;
}

TEST(DownloadProcessArgumentsTest, CarryEverySettingAndTheAccount) {
  const DownloadSettings s = sampleSettings();
  for (const DownloadAccount account : {DownloadAccount{true, 65534, 65533}, DownloadAccount{false, 1000, 1000}}) {
    const std::vector<std::string> args = downloadProcessArguments(s, account);
    ASSERT_EQ(args[0], kDownloadProcessName);
    auto order = readDownloadArguments(pointers(args));
    ASSERT_TRUE(order) << order.error().text;
    const DownloadSettings& got = order->settings;
    EXPECT_EQ(got.url, s.url);
    EXPECT_EQ(got.connectTimeout, s.connectTimeout);
    EXPECT_EQ(got.handshakeTimeout, s.handshakeTimeout);
    EXPECT_EQ(got.headerTimeout, s.headerTimeout);
    EXPECT_EQ(got.overallTimeout, s.overallTimeout);
    EXPECT_EQ(got.maxBody, s.maxBody);
    EXPECT_EQ(got.caFile, s.caFile);
    EXPECT_EQ(got.curlLibrary, s.curlLibrary);
    EXPECT_EQ(order->account.drop, account.drop);
    EXPECT_EQ(order->account.uid, account.uid);
    EXPECT_EQ(order->account.gid, account.gid);
  }
  // The tool's own limits, and the system's trust store (no CA file).
  DownloadSettings defaults = s;
  defaults.maxBody = DownloadSettings{}.maxBody;
  defaults.overallTimeout = DownloadSettings{}.overallTimeout;
  defaults.caFile.clear();
  auto order = readDownloadArguments(pointers(downloadProcessArguments(defaults, {true, 1, 1})));
  ASSERT_TRUE(order) << order.error().text;
  EXPECT_EQ(order->settings.maxBody, defaults.maxBody);
  EXPECT_EQ(order->settings.caFile, "");
}

// The program started under the download process's name with `args` after
// it, its descriptor 3 a pipe: the report it sends and how it ended.
struct Started {
  Result<std::string> report;
  int status = -1;
};
Started startImage(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(kDownloadProcessName)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {fail("pipe")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportDescriptor);
  char* env[] = {nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, kProgram, &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return {fail("posix_spawn")};
  }
  Started started{receiveReport(fds[0], 1 << 20, std::chrono::steady_clock::now() + 10s)};
  ::close(fds[0]);
  ::waitpid(pid, &started.status, 0);
  return started;
}

// Whoever starts the program under that name, with anything but the vector
// fetchList makes, gets a refusal through the pipe, never a crash or a
// download.
TEST(DownloadProcessArgumentsTest, AnyOtherVectorIsRefusedThroughThePipe) {
  const std::vector<std::string> good = [] {
    std::vector<std::string> args = downloadProcessArguments(sampleSettings(), {true, 65534, 65534});
    args.erase(args.begin());
    return args;
  }();
  auto with = [&](std::size_t at, std::string value) {
    std::vector<std::string> args = good;
    args[at] = std::move(value);
    return args;
  };
  auto without = [&](std::size_t at) {
    std::vector<std::string> args = good;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
    return args;
  };
  // The positions in `good`.
  enum { url, connect, handshake, header, overall, maxBody, caFile, curl, drop, uid, gid };
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"one missing", without(gid)},
      {"one more", [&] { auto a = good; a.push_back("gid=1"); return a; }()},
      {"two swapped", [&] { auto a = good; std::swap(a[uid], a[gid]); return a; }()},
      {"a misnamed one", with(url, "uri=https://lists.example/")},
      {"a name without its value", with(curl, "curl")},
      {"an empty URL", with(url, "url=")},
      {"an empty library name", with(curl, "curl=")},
      {"a sign", with(connect, "connect-ms=+1000")},
      {"a negative number", with(handshake, "handshake-ms=-1")},
      {"trailing characters", with(header, "header-ms=15000ms")},
      {"no digits", with(connect, "connect-ms=")},
      {"a span over a day", with(overall, "overall-ms=86400001")},
      {"a body cap over the list cap", with(maxBody, "max-body=16777218")},
      {"a number beyond 64 bits", with(maxBody, "max-body=99999999999999999999")},
      {"a drop flag other than 0 or 1", with(drop, "drop=2")},
      {"root to drop to", with(uid, "uid=0")},
      {"root's group to drop to", with(gid, "gid=0")},
      {"the id that means unchanged", with(uid, "uid=4294967295")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started started = startImage(c.args);
    ASSERT_TRUE(WIFEXITED(started.status)) << started.status;
    EXPECT_EQ(WEXITSTATUS(started.status), 0);
    ASSERT_FALSE(started.report);
    EXPECT_EQ(started.report.error().text, kBadArguments);
  }
  // Told to keep its user while that user is root, it refuses before it
  // loads anything: no network code runs as root.
  if (::geteuid() == 0) {
    Started started = startImage(with(drop, "drop=0"));
    ASSERT_TRUE(WIFEXITED(started.status)) << started.status;
    ASSERT_FALSE(started.report);
    EXPECT_EQ(started.report.error().text, "no se pudieron dejar los privilegios: setresuid: operation not permitted");
  }
  // An empty CA file is no fault: it means the system's trust store.
  auto order = readDownloadArguments(pointers([&] {
    auto a = with(caFile, "ca-file=");
    a.insert(a.begin(), std::string(kDownloadProcessName));
    return a;
  }()));
  EXPECT_TRUE(order) << order.error().text;
}

}  // namespace
}  // namespace tarvo
