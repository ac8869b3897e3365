// Child processes: a program started at its absolute path, waited for, and
// killed when it outlives its deadline.
#pragma once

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

// How a child that did not end with status 0 ended, in runCommand's texts:
// "exit status N" or "signal: " and signalDescription.
std::string waitStatusText(int status);

// The lower-case name of a signal, the same on every platform: "killed",
// "terminated", "hangup", ...; "signal N" for one without a name.
std::string signalDescription(int signal);

}  // namespace tarvo
