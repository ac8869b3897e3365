// What differs on macOS (system.h); Linux's twin is system_linux.cc.
#include "platform/system.h"

// getgroups must read the process's own group list
// (holdsNoSupplementaryGroup). Built with _DARWIN_UNLIMITED_GETGROUPS or
// _DARWIN_C_SOURCE, Apple's headers swap in a getgroups that asks the
// directory service for the user's groups instead, which would hide a group
// the process still holds.
#if defined(_DARWIN_UNLIMITED_GETGROUPS) || defined(_DARWIN_C_SOURCE)
#error "the build must not define _DARWIN_UNLIMITED_GETGROUPS or _DARWIN_C_SOURCE: getgroups must read the process's own list"
#endif

#include <curl/curl.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/file_system.h"

namespace tarvo::sys {

namespace {

// Sets `acl` as the extended ACL of the file open on `fd`, and frees it.
int setAcl(int fd, acl_t acl) {
  if (acl == nullptr) return -1;
  const int result = ::acl_set_fd_np(fd, acl, ACL_TYPE_EXTENDED);
  const int err = errno;
  ::acl_free(acl);
  errno = err;
  return result;
}

// A file's write and append are a directory's add_file and add_subdirectory,
// the same bits; with write_security or change_owner the grantee can give
// itself the others.
constexpr acl_perm_t kWriteRights[] = {ACL_ADD_FILE, ACL_ADD_SUBDIRECTORY, ACL_DELETE_CHILD,
                                       ACL_WRITE_SECURITY, ACL_CHANGE_OWNER};

bool grantsWrite(acl_entry_t entry) {
  acl_tag_t tag;
  if (::acl_get_tag_type(entry, &tag) != 0) return true;  // unreadable: assume the worst
  if (tag != ACL_EXTENDED_ALLOW) return false;
  // Passed on to new entries only; the new data directory is walked itself.
  acl_flagset_t flags;
  if (::acl_get_flagset_np(entry, &flags) == 0 && ::acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1)
    return false;
  acl_permset_t rights;
  if (::acl_get_permset(entry, &rights) != 0) return true;
  for (acl_perm_t right : kWriteRights) {
    if (::acl_get_perm_np(rights, right) != 0) return true;
  }
  return false;
}

}  // namespace

int fullFsync(int fd) { return ::fcntl(fd, F_FULLFSYNC); }

int isMountRoot(int) {
  errno = ENOTSUP;  // a mount always has a device number of its own
  return -1;
}

ssize_t flistxattr(int fd, char* names, size_t size) { return ::flistxattr(fd, names, size, 0); }
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  const ssize_t n = ::fgetxattr(fd, name, value, size, 0, 0);
  if (n < 0 && errno == ENOATTR) errno = ENODATA;  // as Linux reports it
  return n;
}
int fsetxattr(int fd, const char* name, const void* value, size_t size) {
  return ::fsetxattr(fd, name, value, size, 0, 0);
}

int clearAccessList(int fd) { return setAcl(fd, ::acl_init(0)); }

ssize_t getAccessList(int fd, void* value, size_t size) {
  acl_t acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (acl == nullptr) {
    if (errno == ENOENT) errno = ENODATA;  // the file has no extended ACL
    return -1;
  }
  acl_entry_t first;
  if (::acl_get_entry(acl, ACL_FIRST_ENTRY, &first) != 0) {  // nor has it with no entries
    ::acl_free(acl);
    errno = ENODATA;
    return -1;
  }
  ssize_t n = ::acl_size(acl);
  if (n >= 0 && size != 0) {
    if (static_cast<size_t>(n) > size) {
      errno = ERANGE;
      n = -1;
    } else {
      n = ::acl_copy_ext_native(value, acl, static_cast<ssize_t>(size));
    }
  }
  const int err = errno;
  ::acl_free(acl);
  errno = err;
  return n;
}

int setAccessList(int fd, const void* value, size_t) { return setAcl(fd, ::acl_copy_int_native(value)); }

int accessListGrantsWrite(const char* path) {
  acl_t acl = ::acl_get_link_np(path, ACL_TYPE_EXTENDED);
  // No list at all, or a file system without lists.
  if (acl == nullptr) return errno == ENOENT || isUnsupported(errno) ? 0 : -1;
  bool grants = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; !grants && ::acl_get_entry(acl, which, &entry) == 0; which = ACL_NEXT_ENTRY)
    grants = grantsWrite(entry);
  ::acl_free(acl);
  return grants ? 1 : 0;
}

int getFileFlags(int fd, unsigned* flags) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return -1;
  *flags = status.st_flags;
  return 0;
}

const unsigned kUnchangeableFlags =
    UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND | SF_NOUNLINK | SF_RESTRICTED;

timespec modificationTime(const struct stat& st) { return st.st_mtimespec; }
timespec changeTime(const struct stat& st) { return st.st_ctimespec; }

void adviseHugePages(void*, std::size_t) {}

Result<std::string> ownExecutable(FileSystem& fs) {
  char started[PATH_MAX];
  std::uint32_t size = sizeof started;
  if (::_NSGetExecutablePath(started, &size) != 0)
    return fail("_NSGetExecutablePath: " + errnoText(ENAMETOOLONG));
  char resolved[PATH_MAX];
  if (fs.realpath(started, resolved) == nullptr) return fail(systemError("realpath", started, errno));
  return std::string(resolved);
}

const bool kOwnExecutableByPath = true;

int closeFromAtSpawn(posix_spawn_file_actions_t&, short& flags, int) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

int setAllGroupIds(gid_t gid) { return ::setregid(gid, gid); }
int setAllUserIds(uid_t uid) { return ::setreuid(uid, uid); }

bool holdsNoSupplementaryGroup(gid_t own) {
  // Room for one group more than may remain: a longer list fails getgroups,
  // and is refused as well.
  gid_t groups[2];
  const int count = ::getgroups(2, groups);
  return count == 0 || (count == 1 && groups[0] == own);
}

int forbidNewPrivileges() { return 0; }

int systemTlsBackend() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return CURLSSLBACKEND_SECURETRANSPORT;
#pragma GCC diagnostic pop
}

}  // namespace tarvo::sys
