// Guarded file access, through the file-system seam: a regular file of one
// link read whole within a limit, and a file replaced whole by a temporary
// file renamed over it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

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
// said; an edit, a replacement, a chown, chmod or new access list changes it.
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

// A file open for reading, and its status when it was opened.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, int fd, const struct stat& status);
  OpenFile(OpenFile&& other) noexcept;
  ~OpenFile();
  int fd() const { return fd_; }
  const FileIdentity& identity() const { return identity_; }

 private:
  int fd_;  // -1 once moved from
  FileSystem* fs_;
  FileIdentity identity_;
};

struct FileContent {
  // On huge pages: page faults, not copying, are most of what reading
  // megabytes costs.
  LargeString data;
  OpenFile file;  // still open; its identity is from before the read
};

// Reads a whole file, but only a regular file with exactly one link of at
// most `limit` bytes. The entry is examined with lstat before it is opened,
// so a symbolic link, FIFO or device is refused unopened; and the file opened
// must be the one examined.
Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit);

// Whether `path` still names the file `identity` describes, unchanged.
bool stillShows(FileSystem& fs, const std::string& path, const FileIdentity& identity);

// A temporary file's name is this and a number; kMaxTempNames taken names
// end the search for a free one.
inline constexpr std::string_view kTempPrefix = ".tarvo-write-";
constexpr int kMaxTempNames = 10000;

using RandomSource = std::function<std::uint32_t()>;
// Random, or where there is no random device a guess, which O_EXCL checks.
std::uint32_t drawRandom();

// A new file under a temporary name in the directory of `target`, to
// replace it: created empty with mode 600, written, synced, and committed by
// a rename over the target; removed if it goes uncommitted. From its
// creation on SIGTERM, SIGINT and SIGHUP wait: a run they stop ends after
// the rename, and leaves no file behind.
class TempFile {
 public:
  TempFile(FileSystem& fs, std::string target) : fs_(&fs), target_(std::move(target)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Errors: "open <temp>: <reason>"; "createtemp <dir>/.tarvo-write-*: file already exists".
  Status create(const RandomSource& draw = drawRandom);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Errors: "write <temp>: <reason>".
  Status write(std::string_view data);
  // To stable storage (F_FULLFSYNC, past the drive's cache, where there is
  // one), then closed. Errors: "sync" or "close <temp>: <reason>".
  Status sync();
  // The rename, then the same sync of the directory, so that the rename
  // survives a power cut. Errors: "rename <temp> <target>: <reason>"; after
  // the rename, "open" or "sync <dir>: <reason>".
  Status commit();

 private:
  FileSystem* fs_;
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool named_ = false;    // the name is ours to remove
  bool holding_ = false;  // the termination signals wait
  sigset_t previous_;
};

// Replaces `path` with `data` and exactly the permission bits `mode`
// through a TempFile: a reader sees the whole old file or the whole new one.
// The new file is the running user's: this is for the tool's own files.
Status atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode,
                   const RandomSource& draw = drawRandom);

// Removes the temporary files that dead runs left in `dirs`: regular files
// only, failures ignored. Only the holder of the tool's lock may call this.
void removeLeftoverTemporaries(FileSystem& fs, std::initializer_list<std::string> dirs);

}  // namespace tarvo
