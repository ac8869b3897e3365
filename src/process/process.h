// Child processes: the one way the tool starts a program, and the wait for
// its end under a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/error.h"

namespace tarvo {

// What a child that must inherit nothing gets besides what every child gets.
struct Isolation {
  // Given to the child as descriptor 3; above 3, as the tool's descriptors
  // past its standard streams are, since a dup2 onto itself would leave the
  // close-on-exec flag alone on some systems.
  int descriptor3 = -1;
  const char* const* environment = nullptr;  // the child's whole environment
};

// Starts `program` directly (no search of PATH) with `args` as its whole
// argument vector, argument zero included: standard input, output and error
// on /dev/null, every signal at its default action and none blocked. Without
// `isolation` it keeps the tool's environment. With it, it gets
// `isolation->environment`, descriptor 3 and no other above 2, and a session
// of its own without a controlling terminal. 0 with the child's id in `pid`,
// or the error number.
int startChild(const std::string& program, const std::vector<std::string>& args, const Isolation* isolation,
               pid_t& pid);

// Waits until `pid`, a child that nothing else waits for, has ended (not
// merely stopped) or `deadline` has passed, polling at 1 ms doubling up to
// 50 ms; leaves it unreaped, so that a kill before the reaping never reaches
// a stranger. True when it has ended; the system's text alone on failure.
Result<bool> awaitEnd(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Reaps `pid`, a child that has ended or been sent SIGKILL: its wait status.
Result<int> reap(pid_t pid);

// Runs `command` (startChild, argv[0] the program's path) and waits for it;
// at `deadline` the child alone, not its process group, is killed with
// SIGKILL. Errors: "fork/exec <path>: <reason>" when it cannot be started,
// "exit status N" for a non-zero exit, "signal: " and signalDescription
// ("signal: killed") when a signal ended it.
Status runCommand(const Command& command, std::chrono::nanoseconds deadline);

// runCommand's text for how a child ended other than with status 0.
std::string waitStatusText(int status);

// The lower-case name of a signal a child can end by, the same on every
// platform: "killed", "terminated", "hangup", ...; "signal N" for any other.
std::string signalDescription(int signal);

}  // namespace tarvo
