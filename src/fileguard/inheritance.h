// What the successor of a replaced file inherits from it besides its content
// and mode: its access list, its extended attributes, and its owner and
// group. They are given in an order that needs no privilege beyond changing
// a file's owner: all else while the new file is still the running user's,
// the owner last.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// How the successor gets one extended attribute of the file it replaces.
enum class Carried {
  apart,      // not as an attribute: the access list, which has calls of its own
  required,   // failing to read or give it fails the replacement: the security label
  ifAllowed,  // given where the kernel lets the tool set it, else left behind
};
Carried carriedAs(std::string_view attribute);

struct InheritedAttribute {
  std::string name;
  std::string value;
  bool required = false;
  bool given = false;  // set on the new file
};

struct Inheritance {
  uid_t owner = 0;
  gid_t group = 0;
  std::string accessList;  // getAccessList's bytes; empty when the file has none
  std::vector<InheritedAttribute> attributes;
};
static_assert(LeavesNoTailPadding<Inheritance>);

// Reads what the file open on `fd` (found at `path`) hands on. Its owner
// and group are given, as the file's status says.
//
// Errors: "getacl <path>: <reason>", "listxattr <path>: <reason>",
// "getxattr <path>: <reason>" (the label). A file system without access
// lists or attributes has none.
Result<Inheritance> inheritanceOf(FileSystem& fs, int fd, const std::string& path, uid_t owner, gid_t group);

// Gives the new file open on `fd` (at `temp`) the access list, then the
// permission bits `mode` (a new access list sets the group bits), then the
// attributes; while it is still the running user's, which may do all of
// that. An attribute that is not required and that the kernel refuses is
// left behind.
//
// Errors: "setacl <temp>: <reason>", "chmod <temp>: <reason>",
// "setxattr <temp>: <reason>".
Status giveAttributes(FileSystem& fs, int fd, const std::string& temp, Inheritance& from, unsigned mode);

// Gives the new file its owner and group, last, where they differ from the
// running user's; then gives again what that change took away (the kernel
// clears some bits and attributes when a file changes hands), where it may.
//
// Errors: "fstat <temp>: <reason>", "chown <temp>: <reason>", and those of
// giveAttributes.
Status giveOwner(FileSystem& fs, int fd, const std::string& temp, Inheritance& from, unsigned mode);

}  // namespace tarvo
