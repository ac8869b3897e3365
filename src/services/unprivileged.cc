#include "services/unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

// getgroups must read this process's own group list. Built with
// _DARWIN_UNLIMITED_GETGROUPS or _DARWIN_C_SOURCE, Apple's headers swap in a
// getgroups that asks the directory service for the user's groups instead,
// which would hide a group the process still holds.
#if defined(__APPLE__) && (defined(_DARWIN_UNLIMITED_GETGROUPS) || defined(_DARWIN_C_SOURCE))
#error "unprivileged.cc needs the getgroups of the process's own list: build without _DARWIN_UNLIMITED_GETGROUPS and _DARWIN_C_SOURCE"
#endif

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>

namespace tarvo {

namespace {

Error dropError(const char* call, int err) {
  return Error(std::string("no se pudieron dejar los privilegios: ") + call + ": " + errnoText(err));
}

#ifndef __linux__
// Darwin has no setresgid or setresuid; as root, setregid and setreuid with
// both ids the same set the saved id as well.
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

Status becomeUnprivileged(const DownloadAccount& account) {
  if (account.drop) {
    if (account.uid == 0 || account.gid == 0) return fail(dropError("setresuid", EINVAL));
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
  } else if (::getuid() == 0 || ::geteuid() == 0) {
    // Asked to keep its user, the process must not be root: no network code
    // runs as root.
    return fail(dropError("setresuid", EPERM));
  }
#ifdef __linux__
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(dropError("prctl", errno));
#endif
  return {};
}

}  // namespace tarvo
