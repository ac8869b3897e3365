// Guarded file access, through the file-system seam: a regular file of one
// link read whole within a limit, and a file replaced whole by a temporary
// file renamed over it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <signal.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/large_array.h"

namespace tarvo {

// One file in one state: which file (device, inode) and what its status
// said: size, modification and status-change times, owner, group, kind and
// permission bits. Another program that edits, replaces, chowns or chmods it,
// or changes its access list, changes it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanos = 0;
  std::int64_t ctimeSeconds = 0;
  std::int64_t ctimeNanos = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file opened for reading, and its status when it was opened; closed when
// it goes.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, int fd, const struct stat& status);
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  const FileIdentity& identity() const { return identity_; }

 private:
  int fd_;  // -1 once moved from
  FileSystem* fs_;
  FileIdentity identity_;
};

struct FileContent {
  // Read into memory of its own that a large file faults in a few huge pages
  // at a time: on this kind of machine page faults, not copying, are most of
  // the cost of reading megabytes.
  LargeString data;
  OpenFile file;  // what was read, still open; its identity is from before the read
};

// Reads a whole file, but only a regular file with exactly one link whose
// size is at most `limit` bytes. The entry is examined with lstat before it is
// opened, so a symbolic link, FIFO or device is refused without opening it;
// and the file opened must be the one examined.
Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit);

// Whether `path` still names the file `identity` describes, unchanged.
bool stillShows(FileSystem& fs, const std::string& path, const FileIdentity& identity);

// Every temporary file's name begins with this, followed by a number.
inline constexpr std::string_view kTempPrefix = ".tarvo-write-";
// Most temporary names tried before giving up.
constexpr int kMaxTempNames = 10000;

using RandomSource = std::function<std::uint32_t()>;
// The numbers of temporary names: random, or where the platform has no
// random device, a guess that the exclusive creation checks.
std::uint32_t drawRandom();

// A new file in the directory of `target`, under a temporary name, to
// replace `target`: created empty and private to its owner, then written,
// synced and committed, that is renamed over the target. One that goes
// uncommitted takes its name away with it. From its creation on, SIGTERM,
// SIGINT and SIGHUP are held pending: a run that one of them stops ends
// after the rename, by the signal's default action, instead of leaving the
// file behind.
class TempFile {
 public:
  TempFile(FileSystem& fs, std::string target) : fs_(&fs), target_(std::move(target)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Errors: "open <temp>: <reason>"; "createtemp <dir>/.tarvo-write-*: file
  // already exists" once kMaxTempNames names were all taken.
  Status create(const RandomSource& draw = drawRandom);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Errors: "write <temp>: <reason>".
  Status write(std::string_view data);
  // Flushes it to stable storage (F_FULLFSYNC, which also empties the
  // drive's cache, where there is one) and closes it. Errors: "sync" or
  // "close <temp>: <reason>".
  Status sync();
  // Renames it over the target, then syncs the directory in the same way, so
  // that the rename survives a power cut. Errors: "rename <temp> <target>:
  // <reason>"; after the rename, "open" or "sync <dir>: <reason>".
  Status commit();

 private:
  void releaseSignals();

  FileSystem* fs_;
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool named_ = false;    // the name is ours to remove
  bool holding_ = false;  // the termination signals are held
  sigset_t previous_;     // the signal mask to go back to
};

// Replaces `path` with `data` and exactly the permission bits `mode`,
// through a TempFile: a reader sees the whole old file or the whole new one,
// and on failure before the rename the target is untouched. The new file
// belongs to the running user: this is for the tool's own files.
Status atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode,
                   const RandomSource& draw = drawRandom);

// Removes, in each of `dirs`, the temporary files that runs which died part
// way through a write left behind. Only the holder of the tool's lock writes
// temporary files, so a caller that holds it knows any it finds are dead
// runs' leftovers. Only regular files are removed; failures are ignored
// (what stays is tried again by the next run).
void removeLeftoverTemporaries(FileSystem& fs, std::initializer_list<std::string> dirs);

}  // namespace tarvo
