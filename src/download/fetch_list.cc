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

// The account without privileges that network code runs as where the
// download has none of its own.
constexpr const char* kUnprivilegedUser = "nobody";

// `mine` tells whether it is the download's own account, which nothing
// else runs as: every process of it is ended when the download is over.
Result<DownloadAccount> downloadAccount(const std::string& own, bool& mine) {
  if (::geteuid() != 0 && ::getuid() != 0) return DownloadAccount{false, ::getuid(), ::getgid()};
  const passwd* user = own.empty() ? nullptr : ::getpwnam(own.c_str());
  mine = user != nullptr;
  const std::string name = mine ? own : kUnprivilegedUser;
  if (!mine) user = ::getpwnam(kUnprivilegedUser);
  if (user == nullptr) return fail("no existe el usuario " + name);
  const DownloadAccount account{true, user->pw_uid, user->pw_gid};
  if (account.uid == 0 || account.gid == 0) return fail("el usuario " + name + " tiene privilegios de root");
  // Every process of the account is ended: its uid must be its alone, as
  // far as the first entry for the uid, and nobody's, can tell.
  const passwd* first = mine ? ::getpwuid(account.uid) : nullptr;
  const bool firstIsOwn = !mine || (first != nullptr && own == first->pw_name);
  const passwd* nobody = mine ? ::getpwnam(kUnprivilegedUser) : nullptr;
  if (!firstIsOwn || (nobody != nullptr && nobody->pw_uid == account.uid))
    return fail("el usuario " + name + " comparte su uid con otro usuario");
  return account;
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

// Ends every process of the download's own account, wherever it runs and
// whatever group it left for: one kill(-1) from a child that has become the
// account as the download process does, so that it reaches the account's
// processes and no other (root with only its effective id lowered would
// reach all of root's). A process of the account may kill or stop the child
// first: a stopped one would never end, so it is ended; then a new one tries.
Status endEveryProcessOf(const DownloadAccount& account) {
  for (int attempt = 1;; ++attempt) {
    const pid_t child = ::fork();
    if (child < 0) return fail("fork: " + errnoText(errno));
    if (child == 0) {
      // In a process group of its own, where endProcessGroup reaches it.
      if (::setpgid(0, 0) != 0 || !becomeUnprivileged(account)) ::_exit(EPERM);
      ::_exit(::kill(-1, SIGKILL) == 0 || errno == ESRCH ? 0 : errno);  // ESRCH: none was left
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WSTOPPED | WNOWAIT) != 0)
      return fail("wait: " + errnoText(errno));
    const bool stopped = info.si_code == CLD_STOPPED;
    if (Status killed = stopped ? endProcessGroup(child, account) : Status(); !killed) return killed;
    const Result<int> status = reap(child);
    if (!status) return fail("wait: " + status.error().text);
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    if (WIFEXITED(*status)) return fail(systemError("kill", "-1", WEXITSTATUS(*status)));
    if (attempt == 3) return fail("kill -1: " + (stopped ? std::string("stopped") : waitStatusText(*status)));
  }
}

}  // namespace

Result<DomainList> fetchList(const DownloadSettings& settings) {
  // The last resort: past it the process is ended.
  const Clock::time_point deadline = Clock::now() + settings.overallTimeout + settings.grace;
  bool own = false;
  Result<DownloadAccount> account = downloadAccount(settings.account, own);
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
  // nothing of its process group outlives the run, nor, with the account of
  // the download's own, anything of that account.
  const Result<bool> ended = report ? Result<bool>(true) : awaitEnd(pid, deadline);
  if (Status killed = endProcessGroup(pid, *account); !killed) return fail(killed.error());
  if (Status killed = own ? endEveryProcessOf(*account) : Status(); !killed) return fail(killed.error());
  const Result<int> status = reap(pid);
  if (!ended || !status) return fail("wait: " + (ended ? status.error() : ended.error()).text);
  if (report) return validateList(std::move(*report));
  if (!*ended) return fail(std::string(kReportLate));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return fail("el proceso de descarga terminó con error: " + waitStatusText(*status));
  return fail(report.error());
}

}  // namespace tarvo
