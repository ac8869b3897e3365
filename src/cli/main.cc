// tarvo-velmar: builds the engine from the platform profile and runs the
// one action word it was given.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/journal.h"
#include "cli/uninstall.h"
#include "platform/profile.h"
#include "services/download.h"
#include "services/flush.h"

int main(int argc, char** argv) {
  using namespace tarvo;
  // A parent that starts us with SIGCHLD ignored would have our children
  // reaped behind our back: waiting for a flush command would then fail, and
  // its kill deadline could not be enforced.
  std::signal(SIGCHLD, SIG_DFL);
  const Profile& profile = hostProfile();
  CliDeps deps;
  deps.engine = Engine{profile.hostsPath, profile.dataDir, flushDNS};
  deps.effectiveUid = ::geteuid();
  deps.fetchList = [] { return fetchList(); };
  deps.uninstall = [](const Engine& engine) { return runUninstall(engine); };
  deps.now = [] { return std::time(nullptr); };
  const char* journal = std::getenv("JOURNAL_STREAM");
  deps.out = journalSink(STDOUT_FILENO, journal, kJournalInfo);
  deps.err = journalSink(STDERR_FILENO, journal, kJournalError);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return runCli(args, deps);
}
