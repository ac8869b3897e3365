// Directories that only root can change: the rule that the data directory
// and the program's own directory are held to, with each of their ancestors;
// and the program's own file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// Walks from `path` up to, not including, "/". Each directory must be a
// directory and not a symbolic link, grant no write access to group or
// others (by its mode, or on macOS by an extended access list), and be owned
// by root, tested in that order. A directory above `ownTop`, the topmost of
// the tool's own directories, may also be writable by `sharedGroup` when
// that is its group: those who may write it could as well become root. All
// paths are absolute, without "." or ".." elements.
//
// Errors: "directorio no seguro: ", "directorio escribible por terceros: "
// and "directorio no pertenece a root: " with the path refused; else the
// failed "lstat" or "acl_get_link_np".
Status checkRootOnlyPath(FileSystem& fs, std::string path, std::string_view ownTop,
                         std::optional<gid_t> sharedGroup);

// Whether root may run the program at `path`, a path without links, which
// whoever may replace the file or its directory would choose: a regular file
// of root's that neither group nor others may write, by its mode or an access
// list, in a directory that passes checkRootOnlyPath as the tool's topmost.
// Errors: "ejecutable no fiable: " with the path, or with checkRootOnlyPath's
// error; else the failed "lstat" or "acl_get_link_np".
Status checkRootOnlyProgram(FileSystem& fs, const std::string& path, std::optional<gid_t> sharedGroup);

}  // namespace tarvo
