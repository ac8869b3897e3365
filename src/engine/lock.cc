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

Result<Lock> lock(const Engine& engine) {
  constexpr mode_t kLockMode = 0600;
  FileSystem& fs = *engine.fs;
  const std::string path = engine.dataFile(kLockName);
  for (;;) {
    if (Status safe = ensurePrivateDir(fs, engine.dataDir, engine.ancestorWriterGroup); !safe)
      return fail(safe.error());
    // O_CLOEXEC keeps the lock out of the flush commands' processes.
    const int fd = fs.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (fd < 0) return fail(errnoText(errno));
    Lock held(fs, fd);  // and on every failure below, let go
    struct stat locked;
    if (fs.fstat(fd, &locked) != 0) return fail(errnoText(errno));
    // Anyone who can open the file can hold a shared lock on it for ever, and
    // every run would wait behind that.
    if ((locked.st_mode & 077) != 0 && fs.fchmod(fd, kLockMode) != 0) return fail(systemError("chmod", path, errno));
    while (fs.flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(errnoText(errno));
    }
    // An uninstall deletes the data directory, .lock with it, while it holds
    // the lock: a run that waited behind it now holds a file nobody else
    // will ever lock, and a later run would lock a new one beside it. The
    // lock counts only on the file the path names; otherwise start over.
    struct stat current;
    if (fs.lstat(path.c_str(), &current) == 0) {
      if (current.st_dev == locked.st_dev && current.st_ino == locked.st_ino) return held;
    } else if (errno != ENOENT) {
      return fail(systemError("lstat", path, errno));
    }
  }
}

void sweepLeftoverTemporaries(const Engine& engine, const Lock&) {
  removeLeftoverTemporaries(*engine.fs, {directoryOf(engine.hostsPath), engine.dataDir});
}

}  // namespace tarvo
