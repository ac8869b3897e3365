#include "services/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(systemError("fork/exec", command.program, err));
  return pid;
}

std::string lowerCased(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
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
// can never kill a stranger.
void awaitEnd(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + lowerCased(strsignal(WTERMSIG(status)));
  return "exit status " + std::to_string(status);
}

Status runCommand(const Command& command) {
  Result<pid_t> pid = start(command);
  if (!pid) return fail(pid.error());
  return reap(command, *pid);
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
