#include "fileguard/inheritance.h"

#include <sys/stat.h>

#include <cerrno>

namespace tarvo {

namespace {

// The label that mandatory access control gives the file. (macOS has no
// attribute of the kind.)
constexpr std::string_view kSecurityLabel = "security.selinux";

// How often a value is asked for again when it grew between the question
// for its size and the read.
constexpr int kValueTries = 3;

bool noSuchAttribute(int err) {
#if defined(ENOATTR) && ENOATTR != ENODATA
  if (err == ENOATTR) return true;
#endif
  return err == ENODATA || isUnsupported(err);
}

// Reads a value that `get` reports as fgetxattr does: its size first, then
// the value. Returns 0, or the errno of the call that failed.
template <class Get>
int readValue(const Get& get, std::string& out) {
  for (int tries = 0; tries < kValueTries; ++tries) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno;
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return 0;
    const ssize_t n = get(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

// Sets `a` on the new file open on `fd` and records whether it was given;
// only a required attribute that the kernel refuses fails.
Status giveAttribute(FileSystem& fs, int fd, const std::string& temp, InheritedAttribute& a) {
  a.given = fs.fsetxattr(fd, a.name.c_str(), a.value.data(), a.value.size()) == 0;
  if (!a.given && a.required) return fail(systemError("setxattr", temp, errno));
  return {};
}

}  // namespace

Carried carriedAs(std::string_view attribute) {
#ifndef __APPLE__
  if (attribute == kAccessListAttribute) return Carried::apart;
#endif
  if (attribute == kSecurityLabel) return Carried::required;
  return Carried::ifAllowed;
}

Result<Inheritance> inheritanceOf(FileSystem& fs, int fd, const std::string& path, uid_t owner, gid_t group) {
  Inheritance in;
  in.owner = owner;
  in.group = group;
  const int aclError = readValue([&](void* v, size_t n) { return fs.getAccessList(fd, v, n); }, in.accessList);
  if (aclError != 0) {
    if (!noSuchAttribute(aclError)) return fail(systemError("getacl", path, aclError));
    in.accessList.clear();
  }
  std::string names;
  const int listError =
      readValue([&](void* v, size_t n) { return fs.flistxattr(fd, static_cast<char*>(v), n); }, names);
  if (listError != 0) {
    if (!isUnsupported(listError)) return fail(systemError("listxattr", path, listError));
    names.clear();
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    std::string name = names.substr(at, end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    const Carried how = carriedAs(name);
    if (name.empty() || how == Carried::apart) continue;
    std::string value;
    const int err = readValue([&](void* v, size_t n) { return fs.fgetxattr(fd, name.c_str(), v, n); }, value);
    // One gone since the list was read went with a change that the last look
    // before the rename sees.
    if (err == 0) {
      in.attributes.push_back({std::move(name), std::move(value), how == Carried::required});
    } else if (how == Carried::required && !noSuchAttribute(err)) {
      return fail(systemError("getxattr", path, err));
    }
  }
  return in;
}

Status giveAttributes(FileSystem& fs, int fd, const std::string& temp, Inheritance& from, unsigned mode) {
  if (!from.accessList.empty() && fs.setAccessList(fd, from.accessList.data(), from.accessList.size()) != 0)
    return fail(systemError("setacl", temp, errno));
  if (fs.fchmod(fd, mode & 0777) != 0) return fail(systemError("chmod", temp, errno));
  for (InheritedAttribute& a : from.attributes) {
    if (Status given = giveAttribute(fs, fd, temp, a); !given) return given;
  }
  return {};
}

Status giveOwner(FileSystem& fs, int fd, const std::string& temp, Inheritance& from, unsigned mode) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return fail(systemError("fstat", temp, errno));
  const uid_t owner = st.st_uid == from.owner ? static_cast<uid_t>(-1) : from.owner;
  const gid_t group = st.st_gid == from.group ? static_cast<gid_t>(-1) : from.group;
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) return {};
  if (fs.fchown(fd, owner, group) != 0) return fail(systemError("chown", temp, errno));

  // Linux clears the set-user-ID and set-group-ID bits and the file
  // capability (security.capability) of a file that changes hands; what any
  // kernel took away is given again.
  if (fs.fstat(fd, &st) != 0) return fail(systemError("fstat", temp, errno));
  if ((st.st_mode & 07777) != (mode & 0777) && fs.fchmod(fd, mode & 0777) != 0)
    return fail(systemError("chmod", temp, errno));
  for (InheritedAttribute& a : from.attributes) {
    if (!a.given || fs.fgetxattr(fd, a.name.c_str(), nullptr, 0) >= 0 || !noSuchAttribute(errno)) continue;
    if (Status given = giveAttribute(fs, fd, temp, a); !given) return given;
  }
  return {};
}

}  // namespace tarvo
