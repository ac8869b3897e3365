// Child processes: a program started at its absolute path, and the one way
// to wait for a child under a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/error.h"
#include "platform/profile.h"

namespace tarvo {

// Starts `command.program` directly (no search of PATH), with argv[0] set to
// that path, the tool's environment and working directory, and standard
// input, output and error on /dev/null; then waits for it to end. When
// `deadline` passes before the child has ended, the child alone (not its
// process group) is killed with SIGKILL and then reaped.
//
// Errors: "fork/exec <path>: <reason>" when it cannot be started,
// "exit status N" for a non-zero exit, "signal: " and signalDescription
// ("signal: killed") when a signal ended it.
Status runCommand(const Command& command, std::chrono::nanoseconds deadline);

// What becomes of a child that has not ended by its deadline.
enum class AtDeadline {
  kill,   // killed with SIGKILL (the child alone, not its process group), then reaped
  leave,  // left running and unreaped: never signalled
};

// How a wait for a child came out.
struct Waited {
  bool ended = false;  // false only for a child left at its deadline
  int status = 0;      // the wait status of a child that ended
};
static_assert(LeavesNoTailPadding<Waited>);

// Waits until `pid`, a child of this process that nothing else waits for,
// has ended, and reaps it. Only an exit or a killing signal is an end: a
// stopped or traced child is still waited for. A child that has not ended
// by `deadline` is killed and reaped (the status then says "killed") or
// left, as `atDeadline` says; a child whose deadline has already passed is
// looked at once. Between looks it waits, never past the deadline: on Linux
// until the child ends, elsewhere for a sleep of at most 50 ms.
//
// It signals a child only while it has not reaped it: until then the pid
// cannot pass to another process, so the kill never reaches a stranger.
// Fails with the system's text alone when the wait itself fails.
Result<Waited> awaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, AtDeadline atDeadline);

// How a child that ended (awaitChild) but not with status 0 ended, in
// runCommand's texts: "exit status N" or "signal: " and signalDescription.
std::string waitStatusText(int status);

// The lower-case name of a signal, the same on every platform: "killed",
// "terminated", "hangup", ...; "signal N" for one without a name.
std::string signalDescription(int signal);

}  // namespace tarvo
