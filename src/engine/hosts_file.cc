#include "engine/hosts_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"
#include "platform/system.h"

namespace tarvo {

namespace {

constexpr std::string_view kChangedMeanwhile = "hosts modificado por otro programa durante la escritura";

// A hosts file is no program to run with privileges.
constexpr std::string_view kFileCapability = "security.capability";

// What the kernel does not let the tool read or set, what the file system
// does not keep, and an attribute gone since the list was read (with a
// change the last look sees): all left behind.
bool leftBehind(int err) {
  return err == ENODATA || err == EPERM || err == EACCES || isUnsupported(err);
}

// Linux caps a list of attribute names, and a value, at 64 KiB.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

// Reads a value that `get` reports as fgetxattr does: 0, or the errno.
template <class Get>
int readValue(const Get& get, std::string& out) {
  out.resize(kMaxAttributeBytes);
  const ssize_t n = get(out.data(), out.size());
  if (n < 0) return errno;
  out.resize(static_cast<std::size_t>(n));
  return 0;
}

// Gives the written temporary file the rights of `old`, the hosts file at
// `path`, while it is still the running user's, who may do all of it.
Status giveRights(FileSystem& fs, const TempFile& temp, const OpenFile& old, const std::string& path) {
  const int fd = temp.fd();
  // Before the mode opens it up: what the directory's default list gave it.
  if (fs.clearAccessList(fd) != 0 && !isUnsupported(errno)) return fail(systemError("setacl", temp.path(), errno));
  if (fs.fchmod(fd, old.identity().mode & 0777) != 0) return fail(systemError("chmod", temp.path(), errno));

  std::string names;
  int err = readValue([&](void* v, size_t n) { return fs.flistxattr(old.fd(), static_cast<char*>(v), n); }, names);
  if (err != 0 && !leftBehind(err)) return fail(systemError("listxattr", path, err));
  for (std::size_t at = 0, end; at < names.size(); at = end + 1) {
    end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    if (name.empty() || name == kFileCapability) continue;
    std::string value;
    err = readValue([&](void* v, size_t n) { return fs.fgetxattr(old.fd(), name.c_str(), v, n); }, value);
    if (err != 0 && !leftBehind(err)) return fail(systemError("getxattr", path, err));
    if (err == 0 && fs.fsetxattr(fd, name.c_str(), value.data(), value.size()) != 0 && !leftBehind(errno))
      return fail(systemError("setxattr", temp.path(), errno));
  }
  // macOS's extended ACL, which the attribute calls do not reach.
  std::string acl;
  err = readValue([&](void* v, size_t n) { return fs.getAccessList(old.fd(), v, n); }, acl);
  if (err != 0 && !leftBehind(err)) return fail(systemError("getacl", path, err));
  if (err == 0 && !acl.empty() && fs.setAccessList(fd, acl.data(), acl.size()) != 0)
    return fail(systemError("setacl", temp.path(), errno));

  if (fs.fchown(fd, old.identity().owner, old.identity().group) != 0)
    return fail(systemError("chown", temp.path(), errno));
  return {};
}

}  // namespace

Status rewriteHosts(const Engine& engine, const BuildHosts& build, const std::function<Status()>& beforeFirstWrite) {
  FileSystem& fs = *engine.fs;
  const std::string& path = engine.hostsPath;
  bool firstWrite = true;
  for (int n = 0; n < kHostsAttempts; ++n) {
    Result<FileContent> read = readRegular(fs, path, kMaxHostsBytes);
    if (!read) return fail(read.error());
    unsigned flags = 0;
    if (fs.getFileFlags(read->file.fd(), &flags) != 0 && errno != ENOTTY && !isUnsupported(errno))
      return fail(systemError("ioctl", path, errno));
    Result<NewHosts> next = build(read->data);
    if (!next) return fail(next.error());
    if (!next->keep && (flags & sys::kUnchangeableFlags) != 0)
      return fail("archivo protegido contra cambios: " + path);
    if (std::exchange(firstWrite, false) && beforeFirstWrite) {
      if (Status done = beforeFirstWrite(); !done) return done;
    }
    if (next->keep) return {};

    TempFile temp(fs, path);
    Status done = temp.create();
    if (done) done = temp.write(next->content);
    if (done) done = giveRights(fs, temp, read->file, path);
    if (done) done = temp.sync();
    if (!done) return done;
    // The last look, one call before the rename: a file changed since it was
    // read is read again, and what changed it stays.
    if (stillShows(fs, path, read->file.identity())) return temp.commit();
  }
  return fail(std::string(kChangedMeanwhile));
}

}  // namespace tarvo
