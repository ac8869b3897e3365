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
#include <cstdint>

#include "platform/file_system.h"

namespace tarvo::sys {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mappedSize(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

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

void* mapLargeBlock(std::size_t bytes) {
  const std::size_t size = mappedSize(bytes);
  void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Keep the aligned part of the mapping and give back the rest: the head is
  // empty when the mapping starts aligned, the tail never is (aligned lies
  // less than a huge page past start).
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + size), start + kHugePage - aligned);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmapLargeBlock(void* block, std::size_t bytes) { ::munmap(block, mappedSize(bytes)); }

Result<std::string> ownExecutable(FileSystem& fs) {
  static constexpr char kSelf[] = "/proc/self/exe";
  // Without /proc, as in a minimal container, the running file has no name.
  struct stat st;
  if (fs.stat(kSelf, &st) != 0) return fail("falta /proc: " + systemError("stat", kSelf, errno).text);
  return std::string(kSelf);
}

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
