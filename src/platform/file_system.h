// The file-system seam: every file-system call the tool makes goes through
// one FileSystem, so that a test can fail any step with any errno. Each
// member mirrors the system call of the same name and reports like it: -1
// (or a negative count) with errno set on failure. It is a thin seam, not a
// file system of its own: the production one calls the kernel and nothing
// else.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

#ifndef __APPLE__
// The extended attribute that holds a file's access list on Linux, reached
// through getAccessList and setAccessList. (macOS keeps its list out of
// reach of the attribute calls.)
inline constexpr char kAccessListAttribute[] = "system.posix_acl_access";
#endif

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openat(int dirFd, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  // fcntl(fd, F_FULLFSYNC): the data on the medium itself, past the drive's
  // own cache. Where the platform has no such call (Linux, whose fsync
  // already empties the drive's cache) it fails with ENOTSUP, as it does on
  // macOS for a file system that does not support it.
  virtual int fullFsync(int fd) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int unlinkat(int dirFd, const char* name, int flags) = 0;
  virtual int rmdir(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int stat(const char* path, struct stat* status) = 0;
  virtual int lstat(const char* path, struct stat* status) = 0;
  virtual int fstat(int fd, struct stat* status) = 0;
  virtual int fstatat(int dirFd, const char* name, struct stat* status, int flags) = 0;
  // Whether the directory open on `fd` is the root of a mount, bind mounts
  // of a directory of the same file system included, whose device number is
  // their parent's: 1 yes, 0 no. On Linux statx's STATX_ATTR_MOUNT_ROOT.
  // Fails with ENOTSUP where the kernel does not report it (before Linux
  // 5.8) or the platform has no such call (macOS, where a mount always has
  // a device number of its own).
  virtual int isMountRoot(int fd) = 0;
  virtual int flock(int fd, int operation) = 0;
  // fcntl(fd, F_SETLEASE, type) on Linux: a read lease (F_RDLCK) is granted
  // only while no one holds the file open for writing, and fails with
  // EAGAIN while someone does; F_UNLCK gives it up. Elsewhere it fails with
  // ENOTSUP.
  virtual int setLease(int fd, int type) = 0;
  // The extended attributes of the file open on `fd`: the names, each ended
  // by a NUL, and the value of one (Linux's calls; on macOS at position 0,
  // without options).
  virtual ssize_t flistxattr(int fd, char* names, size_t size) = 0;
  virtual ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) = 0;
  virtual int fsetxattr(int fd, const char* name, const void* value, size_t size) = 0;
  // The access list of the file open on `fd` as opaque bytes, which only
  // setAccessList reads, reported like fgetxattr (size 0 asks for the size;
  // ENODATA or ENOATTR: the file has none). On Linux the attribute
  // kAccessListAttribute; on macOS the extended ACL
  // (acl_get_fd_np, acl_set_fd_np with ACL_TYPE_EXTENDED) in its native
  // external form.
  virtual ssize_t getAccessList(int fd, void* value, size_t size) = 0;
  virtual int setAccessList(int fd, const void* value, size_t size) = 0;
  // ioctl(fd, FS_IOC_GETFLAGS): the Linux file flags of the file open on
  // `fd`. Elsewhere it fails with ENOTTY, as it does on Linux for a file
  // system without flags (macOS's are in fstat's st_flags).
  virtual int getFileFlags(int fd, unsigned* flags) = 0;
  // Appends the names in the directory open on `dirFd`, "." and ".." left
  // out (fdopendir and readdir on a duplicate: `dirFd` stays open).
  virtual int readDirectory(int dirFd, std::vector<std::string>& names) = 0;
};

// The production file system: the kernel's calls, nothing added.
FileSystem& realFileSystem();

// Writes all of `data`; returns the errno of a failed write, or 0.
int writeAll(FileSystem& fs, int fd, std::string_view data);

}  // namespace tarvo
