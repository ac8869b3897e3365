#include "process/process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/ptrace.h>
#endif

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process/flush.h"
#include "testutil/error_text.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// A scratch directory with small shell programs standing in for the
// platform's flush commands.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.root.empty()); }

  std::string path(const std::string& name) const { return dir_.path(name); }

  // Writes an executable shell script and returns its absolute path.
  std::string program(const std::string& name, const std::string& body) {
    EXPECT_TRUE(testutil::put(path(name), "#!/bin/sh\n" + body + "\n", 0755));
    return path(name);
  }

  bool exists(const std::string& name) const { return testutil::exists(path(name)); }
  std::string contentOf(const std::string& name) const { return testutil::contentOf(path(name)); }

  testutil::ScratchDir dir_;
};

using testutil::errorText;

TEST_F(FakePrograms, ResultsOfARun) {
  EXPECT_TRUE(runCommand({program("ok", "exit 0"), {}}, 5s));
  EXPECT_EQ(errorText(runCommand({program("one", "exit 1"), {}}, 5s)), "exit status 1");
  EXPECT_EQ(errorText(runCommand({program("many", "exit 200"), {}}, 5s)), "exit status 200");
  EXPECT_EQ(errorText(runCommand({program("term", "kill -TERM $$"), {}}, 5s)), "signal: terminated");
  EXPECT_EQ(errorText(runCommand({program("hup", "kill -HUP $$"), {}}, 5s)), "signal: hangup");
  EXPECT_EQ(errorText(runCommand({path("missing"), {}}, 5s)),
            "fork/exec " + path("missing") + ": no such file or directory");
  ASSERT_TRUE(testutil::put(path("plain"), "not a program\n"));
  EXPECT_EQ(errorText(runCommand({path("plain"), {}}, 5s)),
            "fork/exec " + path("plain") + ": permission denied");
}

// argv[0] is the path itself, the arguments follow it, the environment is
// the tool's, and the standard streams all lead to /dev/null.
TEST_F(FakePrograms, ChildSeesPathArgumentsEnvironmentAndNullStreams) {
  ::setenv("TARVO_PROCESS_TEST", "heredado", 1);
  const std::string report = path("report");
  ASSERT_TRUE(runCommand({"/bin/sh",
                          {"-c", "exec 3> " + report +
                                     "; echo \"$0\" >&3; echo \"$TARVO_PROCESS_TEST\" >&3; "
                                     "for fd in 0 1 2; do if [ /dev/fd/$fd -ef /dev/null ]; then echo /dev/null >&3; else echo other >&3; fi; done; "
                                     "echo ruido; echo ruido >&2"}},
                         5s));
  EXPECT_EQ(contentOf("report"), "/bin/sh\nheredado\n/dev/null\n/dev/null\n/dev/null\n");

  const std::string args = program("args", "printf '%s|' \"$@\" > " + path("args.out"));
  ASSERT_TRUE(runCommand({args, {"-HUP", "mDNSResponder", "con espacio"}}, 5s));
  EXPECT_EQ(contentOf("args.out"), "-HUP|mDNSResponder|con espacio|");
}

// The tool ignores SIGPIPE and SIGXFSZ; its children start with the default
// actions, so a child that writes to a closed pipe or past a file-size limit
// ends as any program would.
TEST_F(FakePrograms, ChildrenGetTheDefaultActionsOfIgnoredSignalsBack) {
  const struct {
    int signal;
    const char* name;
    const char* ending;
  } cases[] = {{SIGPIPE, "PIPE", "signal: broken pipe"}, {SIGXFSZ, "XFSZ", "signal: file size limit exceeded"}};
  for (const auto& c : cases) {
    const auto previous = std::signal(c.signal, SIG_IGN);
    const std::string raise = program(c.name, std::string("kill -") + c.name + " $$; exit 0");
    EXPECT_EQ(errorText(runCommand({raise, {}}, 5s)), c.ending);
    std::signal(c.signal, previous);
  }
}

// The deadline kills the child alone: a process it started in the
// background keeps running.
TEST_F(FakePrograms, DeadlineKillsTheChildAlone) {
  const std::string hang = program(
      "hang", "sh -c 'sleep 1; echo sobrevive > " + path("survivor") + "' & exec sleep 30");
  EXPECT_EQ(errorText(runCommand({hang, {}}, 300ms)), "signal: killed");
  for (int i = 0; i < 100 && !exists("survivor"); ++i) ::usleep(50 * 1000);
  EXPECT_EQ(contentOf("survivor"), "sobrevive\n");
}

// A stopped child has not ended: its deadline still kills it, and only then
// does the run return.
TEST_F(FakePrograms, AStoppedChildIsKilledAtItsDeadline) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorText(runCommand({program("stops", "kill -STOP $$; exit 0"), {}}, 500ms)), "signal: killed");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
}

#ifdef __linux__
// The same for a child stopped by a tracer in this process: Linux reports
// such a stop to a wait for exits alone, as Darwin's waitid can report any
// stop.
TEST_F(FakePrograms, AChildStoppedByATracerIsKilledAtItsDeadline) {
  const std::string pidFile = path("pid");
  const std::string traced =
      program("traced", "echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile + " && exec sleep 30");
  std::atomic<bool> finished{false};
  std::atomic<pid_t> tracee{0};
  std::atomic<bool> stopped{false};
  // The tracer stays until the run is over: its end would let the child go.
  std::thread tracer([&] {
    for (int i = 0; i < 500 && tracee == 0; ++i) {
      const std::string text = contentOf("pid");
      if (!text.empty()) tracee = std::atoi(text.c_str());
      if (tracee == 0) ::usleep(10 * 1000);
    }
    stopped = tracee > 0 && ::ptrace(PTRACE_SEIZE, tracee.load(), nullptr, nullptr) == 0 &&
              ::ptrace(PTRACE_INTERRUPT, tracee.load(), nullptr, nullptr) == 0;
    while (!finished) ::usleep(10 * 1000);
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string result = errorText(runCommand({traced, {}}, 1s));
  const auto took = std::chrono::steady_clock::now() - started;
  finished = true;
  tracer.join();
  if (tracee > 0 && ::kill(tracee, SIGKILL) == 0) ::waitpid(tracee, nullptr, 0);  // left behind by a failure
  if (!stopped) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(result, "signal: killed");
  EXPECT_GE(took, 1s);
}
#endif

// A child that has not ended by its deadline is left as it is: neither
// signalled nor reaped, so that a later wait still sees it end. A deadline
// already past still looks once, and an end is seen without reaping.
TEST(AwaitEnd, LeavesTheChildUnreaped) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const pid_t slow = ::fork();
  if (slow == 0) {
    ::usleep(300 * 1000);
    ::_exit(3);
  }
  ASSERT_GT(slow, 0);
  Result<bool> early = awaitEnd(slow, now() + 50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  Result<bool> later = awaitEnd(slow, now() + 5s);
  ASSERT_TRUE(later && *later);
  Result<bool> past = awaitEnd(slow, now() - 1s);
  ASSERT_TRUE(past && *past) << "still there to be reaped";
  Result<int> status = reap(slow);
  ASSERT_TRUE(status);
  EXPECT_EQ(waitStatusText(*status), "exit status 3");
  EXPECT_EQ(::waitpid(slow, nullptr, WNOHANG), -1) << "reaped";
}

TEST_F(FakePrograms, FlushStopsAtTheFirstFailure) {
  const std::string second = program("second", "touch " + path("second.ran"));
  EXPECT_TRUE(flushDNS({}));
  EXPECT_TRUE(flushDNS({{program("first", "exit 0"), {"-flushcache"}}, {second, {}}}));
  EXPECT_TRUE(exists("second.ran"));
  std::filesystem::remove(path("second.ran"));

  EXPECT_EQ(errorText(flushDNS({{program("fails", "exit 1"), {}}, {second, {}}})),
            "exit status 1");
  EXPECT_EQ(errorText(flushDNS({{path("absent"), {}}, {second, {}}})),
            "fork/exec " + path("absent") + ": no such file or directory");
  EXPECT_FALSE(exists("second.ran"));

  // A second command that fails is reported too.
  EXPECT_EQ(errorText(flushDNS({{second, {}}, {program("killall", "exit 1"), {}}})),
            "exit status 1");
}

// A hanging first command is killed at its deadline and the second never
// starts.
TEST_F(FakePrograms, FlushKillsAHangingCommandAtItsDeadline) {
  const std::string second = program("second", "touch " + path("second.ran"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorText(flushDNS({{program("hang", "exec sleep 30"), {}}, {second, {}}}, 300ms)),
            "signal: killed");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(exists("second.ran"));
}

// Each command has a deadline of its own: two commands that together run
// longer than one deadline both succeed.
TEST_F(FakePrograms, EachFlushCommandHasItsOwnDeadline) {
  const std::string slow = program("slow", "sleep 1.6");
  EXPECT_TRUE(flushDNS({{slow, {}}, {slow, {}}}, 3s));
}

// The words after "signal: " are fixed, whatever the platform's strsignal
// says (macOS's ends in the number: "Killed: 9").
TEST(SignalDescription, FixedLowerCaseNames) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {
      {SIGKILL, "killed"},       {SIGTERM, "terminated"},          {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},     {SIGSEGV, "segmentation fault"}, {SIGABRT, "aborted"},
      {SIGPIPE, "broken pipe"},  {SIGXCPU, "cpu time limit exceeded"},
      {0, "signal 0"},           {200, "signal 200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signalDescription(c.signal), c.name) << c.signal;
  }
}

// Every name in the table is glibc's own word, lower-cased.
TEST(SignalDescription, TheNamesAreGlibcsWords) {
#if defined(__GLIBC__)
  for (int signal = 1; signal < 32; ++signal) {
    std::string word = strsignal(signal);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = signalDescription(signal);
    if (!name.starts_with("signal ")) {
      EXPECT_EQ(name, word) << signal;
    }
  }
#else
  GTEST_SKIP() << "the words are glibc's";
#endif
}

}  // namespace
}  // namespace tarvo
