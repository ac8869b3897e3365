// The exclusive lock that serialises every state-changing run, on the data
// directory's .lock file, held by a Lock object.
#pragma once

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// A held lock, released by the destructor (flock LOCK_UN, then close);
// movable, not copyable, so exactly one object releases it.
class Lock {
 public:
  Lock(FileSystem& fs, int fd) : fd_(fd), fs_(&fs) {}  // takes `fd` over
  Lock(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  int fd_;  // first, so that its padding is not at the end (see Result); -1 once moved from
  FileSystem* fs_;
};

// Creates and checks the data directory (ensurePrivateDir), then waits
// without limit for the exclusive lock on its .lock file, narrowed first to
// 600. A lock on a file the path no longer names (an uninstall deleted it
// meanwhile) is dropped and taken again. The open, the fstat and the lock
// fail with the system's text alone; a failed chmod or lstat names both.
Result<Lock> lock(const Engine& engine);

// Removes the temporary files that dead runs left beside the hosts file and
// in the data directory. Only the holder of the lock, `held`, may: without
// it, the sweep could delete the file another run is about to rename.
void sweepLeftoverTemporaries(const Engine& engine, const Lock& held);

}  // namespace tarvo
