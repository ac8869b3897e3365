#include "services/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvo {
namespace {

// posix_spawn in glibc reports a failed exec through its return value, so a
// missing program is an error here rather than a child exiting with 127.
Result<pid_t> start(const Command& command) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return fail(systemError("fork/exec", command.program, err));
  static const char kNull[] = "/dev/null";
  err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNull, O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNull, O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNull, O_WRONLY, 0);
  // The tool ignores SIGPIPE and SIGXFSZ; a child gets the default actions
  // back, as any program expects to start with.
  posix_spawnattr_t attributes;
  if (err == 0) err = posix_spawnattr_init(&attributes);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(systemError("fork/exec", command.program, err));
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  err = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (err == 0) err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(systemError("fork/exec", command.program, err));
  return pid;
}

}  // namespace

std::string signalDescription(int signal) {
  // The platform's strsignal is not the same everywhere (macOS appends the
  // number: "Killed: 9"), so the words are fixed here.
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent i/o condition"},
      {SIGXCPU, "cpu time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "i/o possible"},
      {SIGSYS, "bad system call"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "stack fault"},
#endif
#ifdef SIGPWR
      {SIGPWR, "power failure"},
#endif
#ifdef SIGEMT
      {SIGEMT, "emt trap"},
#endif
#ifdef SIGINFO
      {SIGINFO, "information request"},
#endif
  };
  for (const auto& entry : kNames) {
    if (entry.number == signal) return entry.name;
  }
  return "signal " + std::to_string(signal);
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal: " + signalDescription(WTERMSIG(status));
}

namespace {

// Something to wait on until a child ends: on Linux a descriptor for the
// process (pidfd) that becomes readable at its end; elsewhere, or where the
// kernel or a system call filter refuses one, a sleep that starts at 1 ms and
// doubles up to 50 ms, so that a short command is seen to end soon and a
// long one costs a look every 50 ms.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid) {
#ifdef __linux__
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
#endif
  }
  ~ChildWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Returns when the child may have ended, and by `left` at the latest.
  void wait(std::chrono::steady_clock::duration left) {
    using std::chrono::milliseconds;
    if (fd_ >= 0) {
      const std::chrono::steady_clock::duration longest = std::chrono::minutes(1);
      const auto ms = std::chrono::ceil<milliseconds>(std::min(left, longest));
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(ms.count()));
      return;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause_, left));
    pause_ = std::min(pause_ * 2, milliseconds(50));
  }

 private:
  int fd_ = -1;
  std::chrono::milliseconds pause_{1};
};

}  // namespace

Result<Waited> awaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, AtDeadline atDeadline) {
  // Any other report, such as the stop of a child this process traces,
  // which Linux gives even without WUNTRACED, is passed over.
  const auto ended = [](int status) { return WIFEXITED(status) || WIFSIGNALED(status); };
  ChildWatch watch(pid);
  for (;;) {
    int status = 0;
    const pid_t found = ::waitpid(pid, &status, WNOHANG);
    if (found < 0 && errno != EINTR) return fail(errnoText(errno));
    if (found == pid && ended(status)) return Waited{true, status};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    watch.wait(deadline - now);
  }
  if (atDeadline == AtDeadline::leave) return Waited{};
  ::kill(pid, SIGKILL);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(errnoText(errno));
    } else if (ended(status)) {
      return Waited{true, status};
    }
  }
}

Status runCommand(const Command& command, std::chrono::nanoseconds deadline) {
  const auto limit = std::chrono::steady_clock::now() + deadline;
  Result<pid_t> pid = start(command);
  if (!pid) return fail(pid.error());
  Result<Waited> waited = awaitChild(*pid, limit, AtDeadline::kill);
  if (!waited) return fail("wait " + command.program + ": " + waited.error().text);
  if (WIFEXITED(waited->status) && WEXITSTATUS(waited->status) == 0) return {};
  return fail(waitStatusText(waited->status));
}

}  // namespace tarvo
