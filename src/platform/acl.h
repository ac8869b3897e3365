// Extended access lists: rights that a directory grants apart from its mode
// bits.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarvo {

// Whether an extended access list on `path` itself (a final symbolic link
// is not followed) lets anyone add entries to it, delete them, or change
// its rights or owner: an allow entry with write (add_file),
// add_subdirectory, delete_child, write_security or change_owner that is
// not for inheritance only. Only macOS has such lists beside the mode
// (chmod +a); Linux's POSIX access lists show a named entry's write right in
// the group bits of the mode, which the caller tests already, so there the
// answer is always no.
//
// Errors: "acl_get_link_np <path>: <reason>" when the list cannot be read.
Result<bool> extendedAclGrantsWrite(const std::string& path);

}  // namespace tarvo
