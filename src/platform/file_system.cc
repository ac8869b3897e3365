#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/acl.h>
#endif
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>

namespace tarvo {
namespace {

class RealFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    return ::openat(dirFd, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int fullFsync(int fd) override {
#ifdef F_FULLFSYNC
    return ::fcntl(fd, F_FULLFSYNC);
#else
    (void)fd;
    errno = ENOTSUP;
    return -1;
#endif
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int unlinkat(int dirFd, const char* name, int flags) override {
    return ::unlinkat(dirFd, name, flags);
  }
  int rmdir(const char* path) override { return ::rmdir(path); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int stat(const char* path, struct stat* status) override { return ::stat(path, status); }
  int lstat(const char* path, struct stat* status) override { return ::lstat(path, status); }
  int fstat(int fd, struct stat* status) override { return ::fstat(fd, status); }
  int fstatat(int dirFd, const char* name, struct stat* status, int flags) override {
    return ::fstatat(dirFd, name, status, flags);
  }
  int isMountRoot(int fd) override {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx status;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0) return -1;
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
      errno = ENOTSUP;
      return -1;
    }
    return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
#else
    (void)fd;
    errno = ENOTSUP;
    return -1;
#endif
  }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  int setLease(int fd, int type) override {
#ifdef __linux__
    return ::fcntl(fd, F_SETLEASE, type);
#else
    (void)fd;
    (void)type;
    errno = ENOTSUP;
    return -1;
#endif
  }
#ifdef __APPLE__
  ssize_t flistxattr(int fd, char* names, size_t size) override { return ::flistxattr(fd, names, size, 0); }
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override {
    return ::fgetxattr(fd, name, value, size, 0, 0);
  }
  int fsetxattr(int fd, const char* name, const void* value, size_t size) override {
    return ::fsetxattr(fd, name, value, size, 0, 0);
  }
  ssize_t getAccessList(int fd, void* value, size_t size) override {
    acl_t acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
    if (acl == nullptr) {
      if (errno == ENOENT) errno = ENOATTR;  // the file has no extended ACL
      return -1;
    }
    acl_entry_t first;
    if (::acl_get_entry(acl, ACL_FIRST_ENTRY, &first) != 0) {  // nor has it with no entries
      ::acl_free(acl);
      errno = ENOATTR;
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
  int setAccessList(int fd, const void* value, size_t) override {
    acl_t acl = ::acl_copy_int_native(value);
    if (acl == nullptr) return -1;
    const int result = ::acl_set_fd_np(fd, acl, ACL_TYPE_EXTENDED);
    const int err = errno;
    ::acl_free(acl);
    errno = err;
    return result;
  }
#else
  ssize_t flistxattr(int fd, char* names, size_t size) override { return ::flistxattr(fd, names, size); }
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override {
    return ::fgetxattr(fd, name, value, size);
  }
  int fsetxattr(int fd, const char* name, const void* value, size_t size) override {
    return ::fsetxattr(fd, name, value, size, 0);
  }
  ssize_t getAccessList(int fd, void* value, size_t size) override {
    return ::fgetxattr(fd, kAccessListAttribute, value, size);
  }
  int setAccessList(int fd, const void* value, size_t size) override {
    return ::fsetxattr(fd, kAccessListAttribute, value, size, 0);
  }
#endif
  int getFileFlags(int fd, unsigned* flags) override {
#ifdef __linux__
    // The kernel reads and writes an int, whatever the request's type says.
    int value = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return -1;
    *flags = static_cast<unsigned>(value);
    return 0;
#else
    (void)fd;
    (void)flags;
    errno = ENOTTY;
    return -1;
#endif
  }

  int readDirectory(int dirFd, std::vector<std::string>& names) override {
    // A directory stream takes its descriptor over and closes it at the
    // end: read through a copy, so the caller's stays open.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int err = errno;
      ::close(copy);
      errno = err;
      return -1;
    }
    int err = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        err = errno;
        break;
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
};

}  // namespace

FileSystem& realFileSystem() {
  static RealFileSystem real;
  return real;
}

int writeAll(FileSystem& fs, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace tarvo
