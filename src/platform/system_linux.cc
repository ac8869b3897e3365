// What differs on Linux (system.h); macOS's twin is system_macos.cc.
#include "platform/system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"

namespace tarvo::sys {

namespace {

int unsupported() {
  errno = ENOTSUP;
  return -1;
}

}  // namespace

int fullFsync(int) { return unsupported(); }

int isMountRoot(int fd) {
  struct statx status;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0) return -1;
  // Kernels before 5.8 do not say.
  if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return unsupported();
  return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
}

ssize_t flistxattr(int fd, char* names, size_t size) { return ::flistxattr(fd, names, size); }
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size) {
  return ::fsetxattr(fd, name, value, size, 0);
}

int clearAccessList(int fd) {
  return ::fremovexattr(fd, kAccessListAttribute) == 0 || errno == ENODATA ? 0 : -1;
}
ssize_t getAccessList(int, void*, size_t) { return unsupported(); }
int setAccessList(int, const void*, size_t) { return unsupported(); }
int accessListGrantsWrite(const char*) { return 0; }

int getFileFlags(int fd, unsigned* flags) {
  // The kernel reads and writes an int, whatever the request's type says.
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return -1;
  *flags = static_cast<unsigned>(value);
  return 0;
}

const unsigned kUnchangeableFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

timespec modificationTime(const struct stat& st) { return st.st_mtim; }
timespec changeTime(const struct stat& st) { return st.st_ctim; }

void adviseHugePages(void* block, std::size_t bytes) { ::madvise(block, bytes, MADV_HUGEPAGE); }

// Without /proc, as in a minimal container, the start fails:
// "posix_spawn /proc/self/exe: no such file or directory".
Result<std::string> ownExecutable(FileSystem&) { return std::string("/proc/self/exe"); }

const bool kOwnExecutableByPath = false;

int closeFromAtSpawn(posix_spawn_file_actions_t& actions, short&, int lowest) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, lowest);
}

int setAllGroupIds(gid_t gid) { return ::setresgid(gid, gid, gid); }
int setAllUserIds(uid_t uid) { return ::setresuid(uid, uid, uid); }

bool holdsNoSupplementaryGroup(gid_t) { return ::getgroups(0, nullptr) == 0; }

int forbidNewPrivileges() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }

int systemTlsBackend() { return 0; }

}  // namespace tarvo::sys
