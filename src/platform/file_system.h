// The file-system seam: every call through which the tool examines, reads,
// writes, locks and removes its files and the hosts file goes through one
// FileSystem, so that a test can fail any step with any errno. Each member
// mirrors the system call of the same name in Linux's form, and reports like
// it: -1 (or a negative count, or nullptr) with errno set on failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The extended attribute that holds a file's access list on Linux. (macOS
// keeps its list out of reach of the attribute calls.)
inline constexpr char kAccessListAttribute[] = "system.posix_acl_access";

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openat(int dirFd, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  // fsync to the medium, past the drive's cache (ENOTSUP where there is none).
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
  // Whether the directory open on `fd` is the root of a mount, a bind mount
  // of the same file system included: 1 yes, 0 no; ENOTSUP where the system
  // does not say.
  virtual int isMountRoot(int fd) = 0;
  virtual int flock(int fd, int operation) = 0;
  // The extended attributes of the file open on `fd`: the names, each ended
  // by a NUL, and the value of one (ENODATA: no such attribute).
  virtual ssize_t flistxattr(int fd, char* names, size_t size) = 0;
  virtual ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) = 0;
  virtual int fsetxattr(int fd, const char* name, const void* value, size_t size) = 0;
  // Takes away the access list of the file open on `fd` (one a new file got
  // from its directory's defaults), if it has one.
  virtual int clearAccessList(int fd) = 0;
  // An access list that the attribute calls do not reach, as bytes that only
  // setAccessList reads, reported like fgetxattr (ENODATA: none); ENOTSUP
  // where the system keeps its list among the attributes.
  virtual ssize_t getAccessList(int fd, void* value, size_t size) = 0;
  virtual int setAccessList(int fd, const void* value, size_t size) = 0;
  // 1 when an access list beside the mode of `path` itself (a final link is
  // not followed) lets anyone write the file, add or delete the directory's
  // entries, or change its rights or owner, else 0.
  virtual int accessListGrantsWrite(const char* path) = 0;
  // The flags of the file open on `fd`, ENOTTY where the file system has none.
  virtual int getFileFlags(int fd, unsigned* flags) = 0;
  // `path` made absolute, every link resolved, into PATH_MAX bytes.
  virtual char* realpath(const char* path, char* resolved) = 0;
  // Appends the names in the directory open on `dirFd`, "." and ".." left
  // out (fdopendir and readdir on a duplicate: `dirFd` stays open).
  virtual int readDirectory(int dirFd, std::vector<std::string>& names) = 0;
};

// The production file system: the kernel's calls, nothing added.
FileSystem& realFileSystem();

// Writes all of `data`, past short and interrupted writes: 0, or the errno.
int writeAll(FileSystem& fs, int fd, std::string_view data);

}  // namespace tarvo
