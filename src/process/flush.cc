#include "process/flush.h"

#include "process/process.h"

namespace tarvo {

Status flushDNS(const std::vector<Command>& commands, std::chrono::nanoseconds deadline) {
  for (const Command& command : commands) {
    if (Status done = runCommand(command, deadline); !done) return done;
  }
  return {};
}

}  // namespace tarvo
