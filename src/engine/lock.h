// The exclusive lock that serialises every state-changing run: taken on the
// data directory's .lock file after the directory is created and checked,
// held by a Lock object and released when it is destroyed.
#pragma once

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// A held lock. The destructor releases it (flock LOCK_UN, then close, their
// results ignored); a process that ends while holding it leaves the release
// to the system. Movable, not copyable: exactly one object releases it.
class Lock {
 public:
  // Takes over `fd`, on which the lock is held (lock makes it).
  Lock(FileSystem& fs, int fd) : fd_(fd), fs_(&fs) {}
  Lock(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  // The descriptor first: the padding after it is inside the object, not at
  // its end (see Result). -1 once moved from.
  int fd_;
  FileSystem* fs_;
};

// Creates and checks the data directory (ensurePrivateDir), then waits
// without limit for the exclusive lock on its .lock file, whose mode is first
// narrowed to 600 if it grants anything to group or others. A lock taken on
// a file that is no longer the one at the path (an uninstall deleted it
// meanwhile) is dropped and taken again from the start. The open, the fstat
// and the lock fail with the system's text alone, naming neither file nor
// call; a failed chmod or lstat of .lock names both.
Result<Lock> lock(const Engine& engine);

// Removes the temporary files that runs which died part way through a write
// left beside the hosts file and in the data directory. Only the holder of
// the lock, `held`, may: every write happens under the lock, so while it is
// held no live run has a temporary file there, whereas without it the sweep
// could delete the file another run is about to rename into place.
void sweepLeftoverTemporaries(const Engine& engine, const Lock& held);

}  // namespace tarvo
