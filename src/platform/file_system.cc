#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system.h"

namespace tarvo {
namespace {

class RealFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    return ::openat(dirFd, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int fullFsync(int fd) override { return sys::fullFsync(fd); }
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
  int isMountRoot(int fd) override { return sys::isMountRoot(fd); }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  ssize_t flistxattr(int fd, char* names, size_t size) override { return sys::flistxattr(fd, names, size); }
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override {
    return sys::fgetxattr(fd, name, value, size);
  }
  int fsetxattr(int fd, const char* name, const void* value, size_t size) override {
    return sys::fsetxattr(fd, name, value, size);
  }
  int clearAccessList(int fd) override { return sys::clearAccessList(fd); }
  ssize_t getAccessList(int fd, void* value, size_t size) override { return sys::getAccessList(fd, value, size); }
  int setAccessList(int fd, const void* value, size_t size) override { return sys::setAccessList(fd, value, size); }
  int accessListGrantsWrite(const char* path) override { return sys::accessListGrantsWrite(path); }
  int getFileFlags(int fd, unsigned* flags) override { return sys::getFileFlags(fd, flags); }
  char* realpath(const char* path, char* resolved) override { return ::realpath(path, resolved); }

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
