// Guarded file access: the engine reads and writes its files only through
// readRegular and atomicWrite, which go through the file-system seam.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

struct FileContent {
  std::string data;
  unsigned mode = 0;  // the nine permission bits (st_mode & 0777)
  uid_t owner = 0;    // st_uid
};

// Reads a whole file, but only a regular file with exactly one link whose
// size is at most `limit` bytes. The entry is examined with lstat before it is
// opened, so a symbolic link, FIFO or device is refused without opening it.
Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit);

// Replaces `path` with `data` and exactly the permission bits `mode`, through
// a temporary file in the same directory, fsync and rename: a reader sees the
// whole old file or the whole new one. On failure the target is untouched and
// no temporary file is left.
Status atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode);

}  // namespace tarvo
