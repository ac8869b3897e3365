#include "testutil/faulty_file_system.h"

#include <algorithm>
#include <cerrno>

namespace tarvo::testutil {

using Call = FaultyFileSystem::Call;

void FaultyFileSystem::failCall(Call call, int nth, int err) { faults_.push_back({call, nth, err}); }

void FaultyFileSystem::beforeCall(Call call, int nth, std::function<void()> action) {
  hooks_.push_back({call, nth, std::move(action)});
}

int FaultyFileSystem::calls(Call call) const {
  const auto found = calls_.find(call);
  return found == calls_.end() ? 0 : found->second;
}

bool FaultyFileSystem::fails(Call call) {
  const int n = ++calls_[call];
  for (const Hook& h : hooks_) {
    if (h.call == call && h.nth == n) h.action();
  }
  for (const Fault& f : faults_) {
    if (f.call == call && f.nth == n) {
      ++failures_;
      errno = f.err;
      return true;
    }
  }
  return false;
}

int FaultyFileSystem::open(const char* path, int flags, mode_t mode) {
  if (fails(Call::open)) return -1;
  const int fd = real_.open(path, flags, mode);
  if (fd >= 0) open_.insert(fd);
  return fd;
}

int FaultyFileSystem::openat(int dirFd, const char* name, int flags, mode_t mode) {
  if (fails(Call::openat)) return -1;
  const int fd = real_.openat(dirFd, name, flags, mode);
  if (fd >= 0) open_.insert(fd);
  return fd;
}

ssize_t FaultyFileSystem::read(int fd, void* buffer, size_t size) {
  return fails(Call::read) ? -1 : real_.read(fd, buffer, std::min(size, maxTransfer_));
}

ssize_t FaultyFileSystem::write(int fd, const void* data, size_t size) {
  return fails(Call::write) ? -1 : real_.write(fd, data, std::min(size, maxTransfer_));
}

int FaultyFileSystem::fchmod(int fd, mode_t mode) { return fails(Call::fchmod) ? -1 : real_.fchmod(fd, mode); }

int FaultyFileSystem::fchown(int fd, uid_t owner, gid_t group) {
  return fails(Call::fchown) ? -1 : real_.fchown(fd, owner, group);
}

int FaultyFileSystem::fullFsync(int fd) { return fails(Call::fullFsync) ? -1 : real_.fullFsync(fd); }

int FaultyFileSystem::fsync(int fd) { return fails(Call::fsync) ? -1 : real_.fsync(fd); }

int FaultyFileSystem::close(int fd) {
  open_.erase(fd);
  if (fails(Call::close)) {
    const int err = errno;
    real_.close(fd);
    errno = err;
    return -1;
  }
  return real_.close(fd);
}

int FaultyFileSystem::rename(const char* from, const char* to) {
  return fails(Call::rename) ? -1 : real_.rename(from, to);
}

int FaultyFileSystem::unlink(const char* path) { return fails(Call::unlink) ? -1 : real_.unlink(path); }

int FaultyFileSystem::unlinkat(int dirFd, const char* name, int flags) {
  return fails(Call::unlinkat) ? -1 : real_.unlinkat(dirFd, name, flags);
}

int FaultyFileSystem::rmdir(const char* path) { return fails(Call::rmdir) ? -1 : real_.rmdir(path); }

int FaultyFileSystem::mkdir(const char* path, mode_t mode) {
  return fails(Call::mkdir) ? -1 : real_.mkdir(path, mode);
}

int FaultyFileSystem::stat(const char* path, struct stat* status) {
  return fails(Call::stat) ? -1 : real_.stat(path, status);
}

int FaultyFileSystem::lstat(const char* path, struct stat* status) {
  if (fails(Call::lstat) || real_.lstat(path, status) != 0) return -1;
  if (editStatus_) editStatus_(path, *status);
  return 0;
}

int FaultyFileSystem::fstat(int fd, struct stat* status) {
  return fails(Call::fstat) ? -1 : real_.fstat(fd, status);
}

int FaultyFileSystem::fstatat(int dirFd, const char* name, struct stat* status, int flags) {
  return fails(Call::fstatat) ? -1 : real_.fstatat(dirFd, name, status, flags);
}

int FaultyFileSystem::isMountRoot(int fd) { return fails(Call::isMountRoot) ? -1 : real_.isMountRoot(fd); }

int FaultyFileSystem::flock(int fd, int operation) { return fails(Call::flock) ? -1 : real_.flock(fd, operation); }


ssize_t FaultyFileSystem::flistxattr(int fd, char* names, size_t size) {
  return fails(Call::flistxattr) ? -1 : real_.flistxattr(fd, names, size);
}

ssize_t FaultyFileSystem::fgetxattr(int fd, const char* name, void* value, size_t size) {
  return fails(Call::fgetxattr) ? -1 : real_.fgetxattr(fd, name, value, size);
}

int FaultyFileSystem::fsetxattr(int fd, const char* name, const void* value, size_t size) {
  return fails(Call::fsetxattr) ? -1 : real_.fsetxattr(fd, name, value, size);
}

int FaultyFileSystem::clearAccessList(int fd) { return fails(Call::clearAccessList) ? -1 : real_.clearAccessList(fd); }

ssize_t FaultyFileSystem::getAccessList(int fd, void* value, size_t size) {
  return fails(Call::getAccessList) ? -1 : real_.getAccessList(fd, value, size);
}

int FaultyFileSystem::setAccessList(int fd, const void* value, size_t size) {
  return fails(Call::setAccessList) ? -1 : real_.setAccessList(fd, value, size);
}

int FaultyFileSystem::accessListGrantsWrite(const char* path) {
  if (fails(Call::accessListGrantsWrite)) return -1;
  return listedWriters_.contains(path) ? 1 : real_.accessListGrantsWrite(path);
}

int FaultyFileSystem::getFileFlags(int fd, unsigned* flags) {
  return fails(Call::getFileFlags) ? -1 : real_.getFileFlags(fd, flags);
}

char* FaultyFileSystem::realpath(const char* path, char* resolved) {
  return fails(Call::realpath) ? nullptr : real_.realpath(path, resolved);
}

int FaultyFileSystem::readDirectory(int dirFd, std::vector<std::string>& names) {
  return fails(Call::readDirectory) ? -1 : real_.readDirectory(dirFd, names);
}

const char* nameOf(Call call) {
  switch (call) {
    case Call::open: return "open";
    case Call::openat: return "openat";
    case Call::read: return "read";
    case Call::write: return "write";
    case Call::fchmod: return "fchmod";
    case Call::fchown: return "fchown";
    case Call::fullFsync: return "fcntl(F_FULLFSYNC)";
    case Call::fsync: return "fsync";
    case Call::close: return "close";
    case Call::rename: return "rename";
    case Call::unlink: return "unlink";
    case Call::unlinkat: return "unlinkat";
    case Call::rmdir: return "rmdir";
    case Call::mkdir: return "mkdir";
    case Call::stat: return "stat";
    case Call::lstat: return "lstat";
    case Call::fstat: return "fstat";
    case Call::fstatat: return "fstatat";
    case Call::isMountRoot: return "statx";
    case Call::flock: return "flock";
    case Call::flistxattr: return "flistxattr";
    case Call::fgetxattr: return "fgetxattr";
    case Call::fsetxattr: return "fsetxattr";
    case Call::clearAccessList: return "clearAccessList";
    case Call::getAccessList: return "getAccessList";
    case Call::setAccessList: return "setAccessList";
    case Call::accessListGrantsWrite: return "acl_get_link_np";
    case Call::getFileFlags: return "ioctl(FS_IOC_GETFLAGS)";
    case Call::realpath: return "realpath";
    case Call::readDirectory: return "readdir";
  }
  return "?";
}

}  // namespace tarvo::testutil
