#include "engine/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "engine/private_dir.h"
#include "fileguard/fileguard.h"
#include "platform/path.h"

namespace tarvo {

Lock::Lock(Lock&& other) noexcept : fs_(other.fs_), fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    fs_ = other.fs_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() {
  if (fd_ < 0) return;
  fs_->flock(fd_, LOCK_UN);
  fs_->close(fd_);
  fd_ = -1;
}

Result<Lock> lock(const Engine& engine) {
  FileSystem& fs = *engine.fs;
  if (Status safe = ensurePrivateDir(fs, engine.dataDir); !safe) return fail(safe.error());
  const std::string path = engine.dataFile(kLockName);
  // O_CLOEXEC keeps the lock out of the flush commands' processes.
  const int fd = fs.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoText(errno));
  while (fs.flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    fs.close(fd);
    return fail(errnoText(err));
  }
  removeLeftoverTemporaries(fs, {directoryOf(engine.hostsPath), engine.dataDir});
  return Lock(fs, fd);
}

}  // namespace tarvo
