// The real program, run as a separate process.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Runs the program with `args`, as the unprivileged user 65534 when asked.
Outcome run(const std::vector<std::string>& args, bool unprivileged = false) {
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

class UnprivilegedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // The build tree may lie where user 65534 cannot reach it.
    if (run({}, true).status != 2) GTEST_SKIP() << "user 65534 cannot run " << kProgram;
  }
};

TEST_F(UnprivilegedProgram, StateChangingActionsAreRefused) {
  for (const char* word : {"on", "off", "update", "scheduled", "uninstall"}) {
    const Outcome o = run({word}, true);
    EXPECT_EQ(o.status, 1) << word;
    EXPECT_EQ(o.err, "Esta acción requiere autorización de administrador.\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(UnprivilegedProgram, StatusReportsForAnyUser) {
  const Outcome o = run({"status"}, true);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("OFF · Protección desactivada\n\nLista Halvren: ") ||
              o.out.starts_with("ON · Protección del sistema activa\n\nLista Halvren: "))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("\n\nEl bloqueo continúa aunque cierres esta ventana.\n")) << o.out;
}

}  // namespace
}  // namespace tarvo
