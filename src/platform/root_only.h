// Directories that only root can change: the rule that the data directory
// and the program's own directory are held to, with each of their ancestors.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// The group that macOS gives /Library to, with mode 775 or 1775 on some
// releases: its members are the machine's administrators.
inline constexpr gid_t kMacAdminGroup = 80;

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

}  // namespace tarvo
