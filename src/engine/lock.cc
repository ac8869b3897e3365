#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "engine/engine.h"
#include "engine/private_dir.h"

namespace tarvo {

std::string Engine::dataFile(std::string_view name) const {
  std::string path = dataDir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

Result<Unlock> Engine::lock() const {
  if (Status safe = ensurePrivateDir(dataDir); !safe) return fail(safe.error());
  const std::string path = dataFile(kLockName);
  // O_CLOEXEC keeps the lock out of the flush commands' processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoText(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(errnoText(err));
  }
  return Unlock{fd};
}

void Unlock::operator()() const {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace tarvo
