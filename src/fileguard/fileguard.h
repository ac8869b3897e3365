// Guarded file access: the engine reads and writes its files only through
// readRegular, readHeld, atomicWrite and replaceFile, which go through the
// file-system seam.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

// A file read whole by readHeld and kept open. The descriptor it was read
// through reaches that very file also after another was renamed over its
// path: what other programs write into it afterwards, through descriptors
// they had opened before, is found there (readAppended).
class HeldFile {
 public:
  HeldFile(FileSystem& fs, int fd, FileContent content, bool locked)
      : fd_(fd), locked_(locked), content_(std::move(content)), fs_(&fs) {}
  HeldFile(HeldFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), locked_(other.locked_), content_(std::move(other.content_)),
        fs_(other.fs_) {}
  HeldFile& operator=(HeldFile&&) = delete;
  ~HeldFile();

  int fd() const { return fd_; }
  const LargeString& data() const { return content_.data; }
  const FileIdentity& identity() const { return content_.identity; }
  // Immutable or append-only (chattr +i or +a; chflags uchg, schg or
  // uappnd): no rename can replace it.
  bool locked() const { return locked_; }

 private:
  // The descriptor and the flag first: the padding after them is inside the
  // object, not at its end (see Result).
  int fd_;
  bool locked_;
  FileContent content_;
  FileSystem* fs_;
};
static_assert(LeavesNoTailPadding<HeldFile>);

// readRegular, keeping the file open; it also learns whether the file is
// locked. Errors: those of readRegular, and "ioctl <path>: <reason>" when
// its flags cannot be read (a file system without flags has none).
Result<HeldFile> readHeld(FileSystem& fs, const std::string& path, std::int64_t limit);

// Fails with "archivo protegido contra cambios: <path>" when `file` is
// locked: an operation asks before its first write of any file.
Status replaceable(const HeldFile& file, const std::string& path);

// Waits until no program holds `file` open for writing, or until
// `deadline`: one that opened it before another file was renamed over its
// path may still be writing into it, and nothing can open it anew. False
// when that cannot be told (only Linux can: a read lease is granted only
// then) or when the time ran out.
bool awaitWriters(FileSystem& fs, const HeldFile& file, std::chrono::steady_clock::time_point deadline);

// Appends `data` to the regular file of one link at `path`, in place, on
// a line of its own when `ownLine` and the file does not end one: the last
// resort for what other programs appended to a file that was replaced, when
// the file at the path keeps changing too fast to be replaced in turn.
//
// Errors: "open", "fstat", "read" or "write <path>: <reason>";
// "archivo no regular o demasiado grande: <path>",
// "archivo con enlaces adicionales: <path>".
Status appendInPlace(FileSystem& fs, const std::string& path, std::string_view data, bool ownLine);

// Reads `file`, found at `path`, again from its start through its
// descriptor, and tells whether it still begins with the pieces of `known`,
// in order (what it held when read, then what was found appended to it
// since). If it does, what follows them is appended to `added`; if not,
// another program changed what it held. At most `limit` bytes in all.
//
// Errors: "read <path>: <reason>"; "archivo demasiado grande".
Result<bool> readAppended(FileSystem& fs, const HeldFile& file, const std::string& path,
                          std::initializer_list<std::string_view> known, std::int64_t limit, std::string& added);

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
// read earlier by readHeld as `read`. A locked file is refused before
// anything is written. The new file gets the old one's permission bits, its
// access list, its extended attributes (those the kernel lets the tool
// set; the security label always) and, last, its owner and group. The path
// is looked at before the temporary file is made and again just before the
// rename: when it no longer shows `read`, another program changed the file
// since it was read, and writing now would undo that change; the result is
// then Replaced::fileChanged, with nothing replaced and no temporary file
// left, and the caller starts over from its read.
Result<Replaced> replaceFile(FileSystem& fs, const std::string& path, const Content& content, const HeldFile& read);

// Removes, in each of `dirs`, the temporary files that runs which died part
// way through a write left behind. Only the holder of the tool's lock writes
// temporary files, so a caller that holds it knows any it finds are dead
// runs' leftovers. Only regular files are removed; failures are ignored
// (what stays is tried again by the next run).
void removeLeftoverTemporaries(FileSystem& fs, std::initializer_list<std::string> dirs);

}  // namespace tarvo
