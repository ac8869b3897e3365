// The real program, run as a separate process.
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/blocklist.h"
#include "platform/path.h"
#include "platform/profile.h"

namespace tarvo {
namespace {

constexpr char kProgram[] = TARVO_BUILD_DIR "/tarvo-velmar";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Exit status of a child that could not set up its private mounts.
constexpr int kNoSandbox = 126;

// In a private mount namespace: `hostsFile` bound over the profile's hosts
// path, and an empty tmpfs over the directory that holds the support
// directory, so the run sees neither the machine's hosts file nor its data.
// Linux only; elsewhere there is no sandbox.
bool enterSandbox(const std::string& hostsFile) {
#ifdef __linux__
  const Profile& profile = hostProfile();
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(hostsFile.c_str(), profile.hostsPath.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount("tarvo-test", directoryOf(profile.supportDir).c_str(), "tmpfs", 0, "mode=0755") == 0;
#else
  (void)hostsFile;
  return false;
#endif
}

// Runs the program with `args`, as the unprivileged user 65534 when asked,
// and inside the sandbox above when `hostsFile` is given.
Outcome run(const std::vector<std::string>& args, bool unprivileged = false,
            const std::string& hostsFile = "") {
  std::vector<std::string> argv;
  if (unprivileged)
    argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(kProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!hostsFile.empty() && !enterSandbox(hostsFile)) ::_exit(kNoSandbox);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.err = drain(err[0]);  // the outputs are a few lines: no pipe fills up
  o.out = drain(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(Program, UsageAndUnknownWords) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"status", "on"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Uso: tarvo-velmar status|on|off|update|scheduled|uninstall\n");
    EXPECT_EQ(o.out, "");
  }
  for (const char* word : {"ON", "Status", "", "on "}) {
    const Outcome o = run({word});
    EXPECT_EQ(o.status, 2) << word;
    EXPECT_EQ(o.err, "Acción desconocida\n");
    EXPECT_EQ(o.out, "");
  }
}

#ifdef __linux__
// Only the download process loads the network stack: the program itself
// depends on none of it, so no other action maps it.
TEST(Program, LinksNoNetworkLibrary) {
  FILE* ldd = ::popen((std::string("ldd ") + kProgram).c_str(), "r");
  ASSERT_NE(ldd, nullptr);
  std::string deps;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, ldd)) > 0;) deps.append(buf, n);
  ASSERT_EQ(::pclose(ldd), 0) << deps;
  for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls", "libnghttp", "libz.so", "libkrb5",
                              "libgssapi", "libldap", "libssh", "librtmp", "libpsl", "libidn", "libbrotli",
                              "libzstd"}) {
    EXPECT_EQ(deps.find(library), std::string::npos) << library << " in:\n" << deps;
  }
}
#endif

// Root runs the program as user 65534; anyone else is unprivileged already.
class UnprivilegedProgram : public ::testing::Test {
 protected:
  const bool drop_ = ::geteuid() == 0;

  void SetUp() override {
    if (!drop_) return;
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // The build tree may lie where user 65534 cannot reach it.
    if (run({}, true).status != 2) GTEST_SKIP() << "user 65534 cannot run " << kProgram;
  }
};

TEST_F(UnprivilegedProgram, StateChangingActionsAreRefused) {
  for (const char* word : {"on", "off", "update", "scheduled", "uninstall"}) {
    const Outcome o = run({word}, drop_);
    EXPECT_EQ(o.status, 1) << word;
    EXPECT_EQ(o.err, "Esta acción requiere autorización de administrador.\n");
    EXPECT_EQ(o.out, "");
  }
}

// Against a hosts file of the test's own and no data directory, whatever
// the machine holds.
TEST_F(UnprivilegedProgram, StatusReportsForAnyUser) {
  if (!drop_) GTEST_SKIP() << "needs root for a private mount namespace";
  char dir[] = "/tmp/tarvo-status-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string hosts = std::string(dir) + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  const Outcome o = run({"status"}, true, hosts);
  ::unlink(hosts.c_str());
  ::rmdir(dir);
  if (o.status == kNoSandbox) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "OFF · Protección desactivada\n\nLista Halvren: " +
                       std::to_string(parseList(builtinList()).value().size()) +
                       " dominios\nEntradas activas: 0\n"
                       "Incluida en el instalador · sin comprobar en línea\n\n"
                       "El bloqueo continúa aunque cierres esta ventana.\n");
}

}  // namespace
}  // namespace tarvo
