// The command front end: one action word in, output lines and an exit
// status out. Everything it talks to is passed in, so the dispatch can be
// run in a test exactly as the program runs it.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

// Receives one whole output line, line feed included: 0 once it is written
// whole, or the error number.
using LineSink = std::function<int(std::string_view)>;

struct CliDeps {
  Engine engine;
  unsigned effectiveUid = 0;
  std::function<Result<DomainList>()> fetchList;      // the list server's body, validated
  std::function<Status(const Engine&)> uninstall;        // the uninstall sequence
  std::function<std::time_t()> now;                      // for the line timestamps
  LineSink out;                                          // standard output
  LineSink err;                                          // standard error
  std::string listUrl;                                   // the second line of the version words
  // From the profile: when packageRecord exists, uninstall fails, naming
  // packagePurge, before it takes the lock.
  std::string packageRecord;
  std::string packagePurge;
};

// A sink that hands each line to one write(2) call on `fd` (more only after
// a short write).
LineSink fdSink(int fd);

// Runs one command line (the arguments after the program name) and returns
// the exit status: 0 success, 1 failure, 2 usage error. Besides the action
// words it answers the help words (--help, -h, help) and the version words
// (--version, -V, version) on `out`, for any user. The completion or failure
// lines of a state-changing action are written while the lock is still held.
// A line that `out` fails to write makes the status 1, as for any program
// whose output is lost, and is told on `err`; what the action changed stands.
int runCli(const std::vector<std::string>& args, const CliDeps& deps);

}  // namespace tarvo
