#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/system.h"

extern char** environ;

namespace tarvo {

int startChild(const std::string& program, const std::vector<std::string>& args, const Isolation* isolation,
               pid_t& pid) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  const bool haveActions = posix_spawn_file_actions_init(&actions) == 0;
  const bool haveAttributes = posix_spawnattr_init(&attributes) == 0;
  int err = haveActions && haveAttributes ? 0 : ENOMEM;
  static const char kNull[] = "/dev/null";
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNull, O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNull, O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNull, O_WRONLY, 0);
  // The tool ignores SIGPIPE and SIGXFSZ, and whoever started it may have
  // ignored or blocked others: a child starts as any program expects to.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (err == 0 && isolation != nullptr) {
    // No terminal to open, type into or write past the tool's escaping.
    flags |= POSIX_SPAWN_SETSID;
    err = posix_spawn_file_actions_adddup2(&actions, isolation->descriptor3, 3);
    // However many the tool has open: no loop up to sysconf(_SC_OPEN_MAX).
    if (err == 0) err = sys::closeFromAtSpawn(actions, flags, 4);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) err = posix_spawnattr_setsigmask(&attributes, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attributes, &all);
  if (err == 0) err = posix_spawnattr_setflags(&attributes, flags);
  // Between the fork and the exec nothing of ours runs (glibc's vfork-like
  // child, Darwin's kernel), so no lock of ours, the C library's or a
  // framework's can be held. glibc reports a failed exec through the
  // result: a missing program is an error here, not a child exiting 127.
  if (err == 0) {
    char* const* environment = isolation != nullptr ? const_cast<char* const*>(isolation->environment) : environ;
    err = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment);
  }
  if (haveAttributes) posix_spawnattr_destroy(&attributes);
  if (haveActions) posix_spawn_file_actions_destroy(&actions);
  return err;
}

Result<bool> awaitEnd(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    // Linux also reports the stop of a child that this process traces.
    if (info.si_pid == pid && info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<int> reap(pid_t pid) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(errnoText(errno));
    } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
      return status;
    }
  }
}

Status runCommand(const Command& command, std::chrono::nanoseconds deadline) {
  const auto limit = std::chrono::steady_clock::now() + deadline;
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  pid_t pid = -1;
  if (int err = startChild(command.program, args, nullptr, pid); err != 0)
    return fail(systemError("fork/exec", command.program, err));
  const Result<bool> ended = awaitEnd(pid, limit);
  if (ended && !*ended) ::kill(pid, SIGKILL);
  const Result<int> status = ended ? reap(pid) : fail(ended.error());
  if (!status) return fail("wait " + command.program + ": " + status.error().text);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return fail(waitStatusText(*status));
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal: " + signalDescription(WTERMSIG(status));
}

std::string signalDescription(int signal) {
  // The platform's strsignal is not the same everywhere (macOS appends the
  // number: "Killed: 9"), so the words are fixed here: glibc's, for the
  // signals whose default action ends a process.
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGHUP, "hangup"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}, {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"}, {SIGABRT, "aborted"}, {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"}, {SIGKILL, "killed"}, {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"}, {SIGUSR2, "user defined signal 2"}, {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"}, {SIGTERM, "terminated"}, {SIGXCPU, "cpu time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"}, {SIGSYS, "bad system call"},
  };
  for (const auto& entry : kNames) {
    if (entry.number == signal) return entry.name;
  }
  return "signal " + std::to_string(signal);
}

}  // namespace tarvo
