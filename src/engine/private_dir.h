// The private data directory: created if missing, and trusted only when it
// and every ancestor below "/" is a plain directory that only root can write.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// Creates `path` and any missing parents, each with mode 755 less the
// file-creation mask; existing directories (or symbolic links to them) are
// left alone. Errors are "mkdir <path>: <reason>".
Status makeDirectories(FileSystem& fs, const std::string& path);

// makeDirectories, then the walk from `path` up to (not including) "/": each
// entry must be a directory and not a symbolic link, grant no write access
// to group or others, and be owned by root, tested in that order.
Status ensurePrivateDir(FileSystem& fs, const std::string& path);

}  // namespace tarvo
