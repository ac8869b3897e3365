#include "engine/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "engine/private_dir.h"
#include "fileguard/fileguard.h"
#include "platform/path.h"

namespace tarvo {

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), fs_(other.fs_) {}

Lock::~Lock() {
  if (fd_ < 0) return;
  fs_->flock(fd_, LOCK_UN);
  fs_->close(fd_);
}

namespace {

// The lock file's mode: only root may open it.
constexpr mode_t kLockMode = 0600;

// Narrows the lock file's mode when others could open it, then waits for the
// lock. Sets `identity` to the file's status.
Status narrowAndLock(FileSystem& fs, int fd, const std::string& path, struct stat& identity) {
  if (fs.fstat(fd, &identity) != 0) return fail(errnoText(errno));
  // Anyone who can open the file can hold a shared lock on it for ever, and
  // every run would wait behind that.
  if ((identity.st_mode & 077) != 0 && fs.fchmod(fd, kLockMode) != 0)
    return fail(systemError("chmod", path, errno));
  while (fs.flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errnoText(errno));
  }
  return {};
}

// The locked descriptor of .lock, and in `identity` the file's status.
Result<int> lockFile(FileSystem& fs, const std::string& path, struct stat& identity) {
  // O_CLOEXEC keeps the lock out of the flush commands' processes.
  const int fd = fs.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
  if (fd < 0) return fail(errnoText(errno));
  Status locked = narrowAndLock(fs, fd, path, identity);
  if (locked) return fd;
  fs.close(fd);
  return fail(locked.error());
}

}  // namespace

Result<Lock> lock(const Engine& engine) {
  FileSystem& fs = *engine.fs;
  const std::string path = engine.dataFile(kLockName);
  for (;;) {
    if (Status safe = ensurePrivateDir(fs, engine.dataDir, engine.ancestorWriterGroup); !safe)
      return fail(safe.error());
    struct stat locked;
    Result<int> fd = lockFile(fs, path, locked);
    if (!fd) return fail(fd.error());
    // An uninstall deletes the data directory, .lock with it, while it holds
    // the lock: a run that waited behind it now holds a file nobody else
    // will ever lock, and a later run would lock a new one beside it. The
    // lock counts only on the file the path names; otherwise start over.
    struct stat current;
    if (fs.lstat(path.c_str(), &current) == 0) {
      if (current.st_dev == locked.st_dev && current.st_ino == locked.st_ino) return Lock(fs, *fd);
    } else if (errno != ENOENT) {
      const Error error = systemError("lstat", path, errno);
      fs.close(*fd);
      return fail(error);
    }
    fs.close(*fd);
  }
}

void sweepLeftoverTemporaries(const Engine& engine, const Lock&) {
  removeLeftoverTemporaries(*engine.fs, {directoryOf(engine.hostsPath), engine.dataDir});
}

}  // namespace tarvo
