#include "services/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <string>

extern char** environ;

namespace tarvo {

namespace {

Error dropError(const char* call, int err) {
  return Error(std::string("no se pudieron dejar los privilegios: ") + call + ": " + errnoText(err));
}

// Closes every descriptor from `from` up, but `keep`.
void closeFrom(int from, int keep) {
#ifdef __linux__
  if (keep > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(std::max(from, keep + 1)), ~0U, 0);
#else
  const int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  for (int fd = from; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
#endif
}

#ifdef __linux__
int clearEnvironment() { return ::clearenv(); }
#else
int clearEnvironment() {
  static char* empty[] = {nullptr};
  environ = empty;
  return 0;
}
int setresgid(gid_t r, gid_t e, gid_t) { return ::setregid(r, e); }
int setresuid(uid_t r, uid_t e, uid_t) { return ::setreuid(r, e); }
#endif

}  // namespace

bool noSupplementaryGroups(std::span<const gid_t> groups, gid_t own) {
  return groups.empty() || (groups.size() == 1 && groups[0] == own);
}

Result<DownloadAccount> downloadAccount() {
  if (::geteuid() != 0 && ::getuid() != 0) return DownloadAccount{false, ::getuid(), ::getgid()};
  const passwd* user = ::getpwnam(kUnprivilegedUser);
  if (user == nullptr) return fail(std::string("no existe el usuario ") + kUnprivilegedUser);
  if (user->pw_uid == 0 || user->pw_gid == 0)
    return fail(std::string("el usuario ") + kUnprivilegedUser + " tiene privilegios de root");
  return DownloadAccount{true, user->pw_uid, user->pw_gid};
}

Status becomeUnprivileged(const DownloadAccount& account, int& keep) {
  // Above the standard streams, which are about to be replaced.
  if (keep <= 2) {
    const int moved = ::fcntl(keep, F_DUPFD, 3);
    if (moved < 0) return fail(dropError("fcntl", errno));
    keep = moved;
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return fail(dropError("open /dev/null", errno));
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != null && ::dup2(null, fd) < 0) return fail(dropError("dup2", errno));
  }
  closeFrom(3, keep);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }

  // Nothing of the caller's environment reaches libcurl, OpenSSL or the
  // resolver: no proxies, CA paths, key log, engines, modules or
  // configuration file. OpenSSL reads its configuration from this path and
  // finds nothing there.
  if (clearEnvironment() != 0 || ::setenv("OPENSSL_CONF", "/dev/null", 1) != 0)
    return fail(dropError("clearenv", errno));

  if (account.drop) {
    if (::setgroups(0, nullptr) != 0) return fail(dropError("setgroups", errno));
    if (setresgid(account.gid, account.gid, account.gid) != 0) return fail(dropError("setresgid", errno));
    if (setresuid(account.uid, account.uid, account.uid) != 0) return fail(dropError("setresuid", errno));
    if (::getuid() != account.uid || ::geteuid() != account.uid || ::getgid() != account.gid ||
        ::getegid() != account.gid) {
      return fail(dropError("setresuid", EPERM));
    }
    // Room for one group more than may remain: a longer list fails
    // getgroups, and is refused as well.
    gid_t groups[2];
    const int count = ::getgroups(2, groups);
    if (count < 0 || !noSupplementaryGroups({groups, static_cast<std::size_t>(count)}, account.gid))
      return fail(dropError("getgroups", EPERM));
    // With the ids and capabilities gone, root must be out of reach.
    if (::setuid(0) == 0 || ::seteuid(0) == 0) return fail(dropError("setuid", EPERM));
  }
#ifdef __linux__
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(dropError("prctl", errno));
#endif
  return {};
}

}  // namespace tarvo
