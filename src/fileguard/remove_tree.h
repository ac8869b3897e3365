// What uninstall deletes, through the file-system seam: one path at a
// time, or a whole tree, never following a symbolic link.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// Deletes `path` as a file and, if that fails, as an empty directory. When
// both fail the file deletion's errno is reported, unless the directory
// deletion failed for a reason other than ENOTDIR (a non-empty directory gives
// ENOTEMPTY, not the EISDIR of the file deletion). Returns 0 or that errno.
int removeEntry(FileSystem& fs, const std::string& path);

// Deletes `path` and everything beneath it. A symbolic link anywhere in the
// tree, the root included, is deleted as a link and never descended, even if
// it is swapped in while the deletion runs. Nor does it descend into a
// directory where a file system is mounted (another device than its parent's,
// or a mount root, as a bind mount is), which fails with "remove <path>:
// device or resource busy". Goes on past failures, deleting all it can, and
// returns the first error met ("<op> <path>: <reason>"). A missing root is
// success.
Status removeTree(FileSystem& fs, const std::string& path);

}  // namespace tarvo
