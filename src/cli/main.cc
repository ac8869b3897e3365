// tarvo-velmar: builds the engine, the download and the uninstall sequence
// from the platform profile and runs the one action word it was given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/journal.h"
#include "cli/uninstall.h"
#include "platform/file_system.h"
#include "platform/profile.h"
#include "platform/root_only.h"
#include "platform/system.h"
#include "download/download_process.h"
#include "download/fetch_list.h"
#include "process/flush.h"

int main(int argc, char** argv) {
  using namespace tarvo;
  // Started by fetchList as the download process, a fresh image of this
  // program: nothing of the front end runs.
  if (argc > 0 && argv[0] != nullptr && std::string_view(argv[0]) == kDownloadProcessName)
    runDownloadProcess(argc, argv);
  // A caller may start us with standard input, output or error closed: the
  // first files opened would take those numbers, and the completion line
  // would go into the lock file. The null device holds them first.
  FileSystem& fs = realFileSystem();
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fs.fstat(fd, &st) != 0 && fs.open("/dev/null", O_RDWR, 0) != fd) return 1;
  }
  // A reader of our output that has gone away must not turn a finished
  // action into death by SIGPIPE, nor a file-size limit kill a run part way
  // through a write, leaving its temporary file behind: the write fails
  // instead. Children get the default actions back (see startChild).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A parent that starts us with SIGCHLD ignored would have our children
  // reaped behind our back: waiting for a flush command would then fail, and
  // its kill deadline could not be enforced.
  std::signal(SIGCHLD, SIG_DFL);
  const Profile& profile = hostProfile();
  CliDeps deps;
  deps.engine = Engine{profile.hostsPath, profile.dataDir,
                       [&profile] { return flushDNS(profile.flushCommands); }, profile.listHost};
  deps.engine.ancestorWriterGroup = profile.ancestorWriterGroup;
  deps.effectiveUid = ::geteuid();
  DownloadSettings download;
  download.url = listUrlFor(profile.listHost);
  download.curlLibrary = profile.curlLibrary;
  download.account = profile.downloadAccount;
  // The image is looked for only when there is a download to make, and root starts it.
  deps.fetchList = [download, &fs, &profile]() mutable -> Result<DomainList> {
    Result<std::string> image = sys::ownExecutable(fs);
    if (!image) return fail(image.error());
    const Status trusted =
        sys::kOwnExecutableByPath ? checkRootOnlyProgram(fs, *image, profile.ancestorWriterGroup) : Status();
    if (!trusted) return fail(trusted.error());
    download.image = std::move(*image);
    return fetchList(download);
  };
  deps.uninstall = [&profile](const Engine& engine) { return runUninstall(engine, profile); };
  deps.now = [] { return std::time(nullptr); };
  const char* journal = std::getenv("JOURNAL_STREAM");
  deps.out = journalSink(fs, STDOUT_FILENO, journal, kJournalInfo);
  deps.err = journalSink(fs, STDERR_FILENO, journal, kJournalError);
  deps.listUrl = download.url;
  deps.packageRecord = profile.packageRecord;
  deps.packagePurge = profile.packagePurge;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return runCli(args, deps);
}
