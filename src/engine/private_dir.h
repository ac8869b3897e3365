// The private data directory: created if missing, and trusted only when it
// and every ancestor below "/" is a plain directory that only root can write
// (or, above the tool's own directories, a group of administrators).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// Directories ensurePrivateDir creates get exactly this mode, whatever the
// file-creation mask: the stored list and the update record in them are
// meant for every user's status to read.
inline constexpr unsigned kCreatedDirMode = 0755;

// Makes `path` a trusted directory. The part of the path that exists is
// checked first by checkRootOnlyPath, with `path` and its parent (the
// support directory) as the tool's own directories and `sharedGroup` as the
// group that may write those above. Only then are the missing directories
// created, one at a time and each with exactly kCreatedDirMode, and the
// whole path walked again. A refused path gets nothing created in it.
//
// Errors: checkRootOnlyPath's; "mkdir <path>: not a directory" for a file in
// the way; else the failed "lstat", "mkdir", "open" or "chmod".
Status ensurePrivateDir(FileSystem& fs, const std::string& path,
                        std::optional<gid_t> sharedGroup = std::nullopt);

}  // namespace tarvo
