// Guarded file access: the engine reads and writes its files only through
// readRegular, atomicWrite and replaceFile, which go through the file-system
// seam.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/large_array.h"
#include "platform/piece_sink.h"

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

struct FileContent {
  // Read into memory of its own that a large file faults in a few huge pages
  // at a time: on this kind of machine page faults, not copying, are most of
  // the cost of reading a file of megabytes.
  LargeString data;
  FileIdentity identity;  // the file read, as it was before the read began
};
static_assert(LeavesNoTailPadding<FileContent>);

// Reads a whole file, but only a regular file with exactly one link whose
// size is at most `limit` bytes. The entry is examined with lstat before it is
// opened, so a symbolic link, FIFO or device is refused without opening it;
// and the file opened must be the one examined.
Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit);

// A file's new content, handed to the sink piece by piece, in order: a large
// content is written from where its parts lie, or made a buffer at a time,
// and never assembled in memory whole. It stops when the sink refuses, and
// allocates nothing (it runs while the temporary file exists).
using Content = std::function<void(const PieceSink& put)>;

// Replaces `path` with `content` and exactly the permission bits `mode`,
// through a temporary file in the same directory, fsync, rename and a sync of
// the directory: a reader sees the whole old file or the whole new one. On
// failure before the rename the target is untouched and no temporary file is
// left. The new file belongs to the running user: this is for the tool's own
// files.
Status atomicWrite(FileSystem& fs, const std::string& path, const Content& content, unsigned mode);
// The same for content in one piece.
Status atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode);

// What replaceFile did, when it did not fail.
enum class Replaced { yes, fileChanged };

// atomicWrite over a file that other programs edit too (the hosts file),
// read earlier as `read` (its identity from readRegular). The new file gets
// the old one's permission bits, owner and group, and on Linux its access
// list and security label. Just before the rename the path is looked at
// again: when it no longer shows `read`, another program changed the file
// since it was read, and writing now would undo that change; the result is
// then Replaced::fileChanged, with nothing replaced and no temporary file
// left, and the caller starts over from its read.
Result<Replaced> replaceFile(FileSystem& fs, const std::string& path, const Content& content,
                             const FileIdentity& read);

// Removes, in each of `dirs`, the temporary files that runs which died part
// way through a write left behind. Only the holder of the tool's lock writes
// temporary files, so a caller that holds it knows any it finds are dead
// runs' leftovers. Only regular files are removed; failures are ignored
// (what stays is tried again by the next run).
void removeLeftoverTemporaries(FileSystem& fs, std::initializer_list<std::string> dirs);

}  // namespace tarvo
