#include "download/fetch_list.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "download/download_process.h"
#include "download/report.h"
#include "process/process.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

// The whole environment of the download process. Nothing of the tool's own
// reaches libcurl, OpenSSL or the resolver (no proxies, CA paths, key log,
// engines, modules, loader variables); OpenSSL reads its configuration from
// this path and finds nothing there.
constexpr const char* kEnvironment[] = {"OPENSSL_CONF=/dev/null", nullptr};

// The account without privileges that network code runs as.
constexpr const char* kUnprivilegedUser = "nobody";

Result<DownloadAccount> downloadAccount() {
  if (::geteuid() != 0 && ::getuid() != 0) return DownloadAccount{false, ::getuid(), ::getgid()};
  const passwd* user = ::getpwnam(kUnprivilegedUser);
  if (user == nullptr) return fail(std::string("no existe el usuario ") + kUnprivilegedUser);
  if (user->pw_uid == 0 || user->pw_gid == 0)
    return fail(std::string("el usuario ") + kUnprivilegedUser + " tiene privilegios de root");
  return DownloadAccount{true, user->pw_uid, user->pw_gid};
}

// Ends the download process, running, stopped or ended, and whatever it has
// left in its process group, with SIGKILL. Root without CAP_KILL (the
// systemd unit gives it none) may not signal another user's processes, but
// may be that user for the moment.
Status endProcessGroup(pid_t pid, const DownloadAccount& account) {
  int err = ::kill(-pid, SIGKILL) == 0 ? 0 : errno;
  if (err == EPERM && account.drop && ::seteuid(account.uid) == 0) {
    err = ::kill(-pid, SIGKILL) == 0 ? 0 : errno;
    if (::seteuid(0) != 0) return fail("seteuid: " + errnoText(errno));
  }
  // ESRCH: nothing is left of the group but an ended process, where the
  // system does not count that as a member.
  if (err == 0 || err == ESRCH) return {};
  return fail(systemError("kill", "-" + std::to_string(pid), err));
}

}  // namespace

Result<DomainList> fetchList(const DownloadSettings& settings) {
  // The last resort: past it the process is ended.
  const Clock::time_point deadline = Clock::now() + settings.overallTimeout + settings.grace;
  Result<DownloadAccount> account = downloadAccount();
  if (!account) return fail(account.error());
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe: " + errnoText(errno));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const Isolation isolation{fds[1], kEnvironment};
  pid_t pid = -1;
  const int err = startChild(settings.image, downloadProcessArguments(settings, *account), &isolation, pid);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return fail(systemError("posix_spawn", settings.image, err));
  }
  Result<std::string> report = receiveReport(fds[0], settings.maxBody, deadline);
  ::close(fds[0]);
  // A body is all the process has to give: it ends now. Without one, its
  // own end, by the deadline at the latest, tells how it went. Either way
  // nothing of its process group outlives the run.
  const Result<bool> ended = report ? Result<bool>(true) : awaitEnd(pid, deadline);
  if (Status killed = endProcessGroup(pid, *account); !killed) return fail(killed.error());
  const Result<int> status = reap(pid);
  if (!ended || !status) return fail("wait: " + (ended ? status.error() : ended.error()).text);
  if (report) return validateList(std::move(*report));
  if (!*ended) return fail(std::string(kReportLate));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return fail("el proceso de descarga terminó con error: " + waitStatusText(*status));
  return fail(report.error());
}

}  // namespace tarvo
