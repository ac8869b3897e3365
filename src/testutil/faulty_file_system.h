// A file system for tests that fails chosen calls: the real one, except that
// the nth call of a chosen kind fails with a chosen errno without reaching
// the kernel; or an action of the test runs just before a chosen call, as
// another program would act at that moment. It also counts calls and the
// descriptors left open.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tarvo::testutil {

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Call {
    open, openat, read, write, fchmod, fchown, fullFsync, fsync, close, rename, unlink, unlinkat, rmdir,
    mkdir, stat, lstat, fstat, fstatat, isMountRoot, flock, flistxattr, fgetxattr, fsetxattr,
    clearAccessList, getAccessList, setAccessList, accessListGrantsWrite, getFileFlags, realpath,
    readDirectory,
  };

  // The `nth` call of kind `call` (counting from 1) returns -1 with errno
  // `err`. A failing close still closes the descriptor, as the kernel's does.
  void failCall(Call call, int nth, int err);
  // Runs `action` just before the `nth` call of kind `call` (counting from
  // 1), which then goes on as planned.
  void beforeCall(Call call, int nth, std::function<void()> action);
  // Every read and write moves at most `bytes` bytes, as the kernel may.
  void limitTransfers(std::size_t bytes) { maxTransfer_ = bytes; }
  // What lstat reports of a path goes through `edit` first: an owner or a
  // mode that a test cannot give a real file.
  void editStatus(std::function<void(const std::string& path, struct stat& status)> edit) {
    editStatus_ = std::move(edit);
  }
  // accessListGrantsWrite answers 1 for `path`: a list that lets others
  // write, where the system keeps no lists apart from the mode.
  void grantWriteByAccessList(std::string path) { listedWriters_.insert(std::move(path)); }
  // Calls of that kind so far, the failed ones included.
  int calls(Call call) const;
  // Planned failures that have happened.
  int failures() const { return failures_; }
  // Descriptors opened through open or openat and not closed since.
  std::size_t openDescriptors() const { return open_.size(); }

  int open(const char* path, int flags, mode_t mode) override;
  int openat(int dirFd, const char* name, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, size_t size) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int fullFsync(int fd) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int unlinkat(int dirFd, const char* name, int flags) override;
  int rmdir(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int stat(const char* path, struct stat* status) override;
  int lstat(const char* path, struct stat* status) override;
  int fstat(int fd, struct stat* status) override;
  int fstatat(int dirFd, const char* name, struct stat* status, int flags) override;
  int isMountRoot(int fd) override;
  int flock(int fd, int operation) override;
  ssize_t flistxattr(int fd, char* names, size_t size) override;
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override;
  int fsetxattr(int fd, const char* name, const void* value, size_t size) override;
  int clearAccessList(int fd) override;
  ssize_t getAccessList(int fd, void* value, size_t size) override;
  int setAccessList(int fd, const void* value, size_t size) override;
  int accessListGrantsWrite(const char* path) override;
  int getFileFlags(int fd, unsigned* flags) override;
  char* realpath(const char* path, char* resolved) override;
  int readDirectory(int dirFd, std::vector<std::string>& names) override;

 private:
  // Counts the call; true, with errno set, when it is planned to fail.
  bool fails(Call call);

  struct Fault {
    Call call;
    int nth;
    int err;
  };
  FileSystem& real_ = realFileSystem();
  struct Hook {
    Call call;
    int nth;
    std::function<void()> action;
  };
  std::vector<Fault> faults_;
  std::vector<Hook> hooks_;
  std::map<Call, int> calls_;
  int failures_ = 0;
  std::size_t maxTransfer_ = static_cast<std::size_t>(-1);
  std::set<int> open_;
  std::function<void(const std::string&, struct stat&)> editStatus_;
  std::set<std::string> listedWriters_;
};

// "open", "fsync", ...: the name of the system call.
const char* nameOf(FaultyFileSystem::Call call);

}  // namespace tarvo::testutil
