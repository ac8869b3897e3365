// The DNS cache flush that follows every change of the hosts file.
#pragma once

#include <chrono>
#include <vector>

#include "platform/command.h"
#include "platform/error.h"

namespace tarvo {

inline constexpr std::chrono::seconds kFlushDeadline{4};

// Runs the platform's flush `commands` in order, each under a `deadline` of
// its own, and stops at the first that fails, returning its error.
Status flushDNS(const std::vector<Command>& commands, std::chrono::nanoseconds deadline = kFlushDeadline);

}  // namespace tarvo
