#include "services/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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
  // The tool ignores SIGPIPE; a child gets the default action back, as any
  // program expects to start with.
  posix_spawnattr_t attributes;
  if (err == 0) err = posix_spawnattr_init(&attributes);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(systemError("fork/exec", command.program, err));
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  err = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (err == 0) err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(systemError("fork/exec", command.program, err));
  return pid;
}

// Reaps the child and turns its wait status into the command's result.
Status reap(const Command& command, pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait", command.program, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(waitStatusText(status));
}

// Waits until the child has ended but leaves it unreaped: while it is a
// zombie its pid cannot be handed to another process, so the deadline timer
// can never kill a stranger. Only an exit or a killing signal is an end. A
// stopped child is not: Darwin's waitid can report one without WSTOPPED (as
// Linux's does to a tracer), and taking it for an end would call off the
// deadline and leave the reap waiting without limit. Such a report may come
// again at once, so the next question waits a moment.
void awaitEnd(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to wait for: the reap reports why
    }
    if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  if (WIFSIGNALED(status)) return "signal: " + signalDescription(WTERMSIG(status));
  return "exit status " + std::to_string(status);
}

Status runCommand(const Command& command, std::chrono::nanoseconds deadline) {
  const auto limit = std::chrono::steady_clock::now() + deadline;
  Result<pid_t> pid = start(command);
  if (!pid) return fail(pid.error());

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::optional<std::thread> timer;
  try {
    timer.emplace([&] {
      std::unique_lock<std::mutex> hold(mutex);
      if (!changed.wait_until(hold, limit, [&] { return ended; })) kill(*pid, SIGKILL);
    });
  } catch (const std::system_error& e) {
    // Without a timer the deadline cannot be kept: do not let the child run unbounded.
    kill(*pid, SIGKILL);
    reap(command, *pid);
    return fail(systemError("fork/exec", command.program, e.code().value()));
  }

  awaitEnd(*pid);
  {
    std::lock_guard<std::mutex> hold(mutex);
    ended = true;
  }
  changed.notify_one();
  timer->join();
  return reap(command, *pid);
}

}  // namespace tarvo
