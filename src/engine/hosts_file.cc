#include "engine/hosts_file.h"

#include <sys/stat.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"

namespace tarvo {

namespace {

constexpr std::string_view kChangedMeanwhile = "hosts modificado por otro programa durante la escritura";

// A file capability would let a program run from the file with privileges:
// a hosts file is no program.
constexpr std::string_view kFileCapability = "security.capability";

// The flags under which no rename can replace a file.
#if defined(__APPLE__)
constexpr unsigned kUnchangeableFlags = UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND | SF_NOUNLINK | SF_RESTRICTED;
#elif defined(__linux__)
constexpr unsigned kUnchangeableFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;
#else
constexpr unsigned kUnchangeableFlags = 0;
#endif

bool noSuchAttribute(int err) {
#if defined(ENOATTR) && ENOATTR != ENODATA
  if (err == ENOATTR) return true;
#endif
  return err == ENODATA;
}

// What the kernel does not let the tool read or set, or the file system
// does not keep: such an attribute stays behind.
bool refused(int err) { return err == EPERM || err == EACCES || isUnsupported(err); }

// How often a value is asked for again when it grew between the question
// for its size and the read.
constexpr int kValueTries = 3;

// Reads a value that `get` reports as fgetxattr does: its size first, then
// the value. 0, or the errno of the call that failed.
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

// Whether the file open on `fd` is protected against changes. A file
// system without flags has none.
Result<bool> unchangeable(FileSystem& fs, int fd, const std::string& path) {
  unsigned flags = 0;
  if (fs.getFileFlags(fd, &flags) == 0) return (flags & kUnchangeableFlags) != 0;
  if (errno == ENOTTY || isUnsupported(errno)) return false;
  return fail(systemError("ioctl", path, errno));
}

// Gives the written temporary file the rights of `old`, the hosts file at
// `path`, while it is still the running user's, which may do all of it; the
// owner and group last.
Status giveRights(FileSystem& fs, const TempFile& temp, const OpenFile& old, const std::string& path) {
  const int fd = temp.fd();
  // Before the mode opens it up: what the directory's default list gave it.
  if (fs.clearAccessList(fd) != 0 && !isUnsupported(errno)) return fail(systemError("setacl", temp.path(), errno));
  if (fs.fchmod(fd, old.identity().mode & 0777) != 0) return fail(systemError("chmod", temp.path(), errno));

  std::string names;
  if (const int err = readValue([&](void* v, size_t n) { return fs.flistxattr(old.fd(), static_cast<char*>(v), n); },
                                names);
      err != 0 && !isUnsupported(err))
    return fail(systemError("listxattr", path, err));
  for (std::size_t at = 0, end; at < names.size(); at = end + 1) {
    end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    if (name.empty() || name == kFileCapability) continue;
    std::string value;
    // One gone since the list was read went with a change that the last look
    // before the rename sees.
    if (const int err = readValue([&](void* v, size_t n) { return fs.fgetxattr(old.fd(), name.c_str(), v, n); }, value);
        err != 0) {
      if (noSuchAttribute(err) || refused(err)) continue;
      return fail(systemError("getxattr", path, err));
    }
    if (fs.fsetxattr(fd, name.c_str(), value.data(), value.size()) != 0 && !refused(errno))
      return fail(systemError("setxattr", temp.path(), errno));
  }

  // macOS's extended ACL, which the attribute calls do not reach.
  std::string acl;
  if (const int err = readValue([&](void* v, size_t n) { return fs.getAccessList(old.fd(), v, n); }, acl); err != 0) {
    if (!noSuchAttribute(err) && !isUnsupported(err)) return fail(systemError("getacl", path, err));
  } else if (!acl.empty() && fs.setAccessList(fd, acl.data(), acl.size()) != 0) {
    return fail(systemError("setacl", temp.path(), errno));
  }

  if (fs.fchown(fd, old.identity().owner, old.identity().group) != 0)
    return fail(systemError("chown", temp.path(), errno));
  return {};
}

// Replaces the hosts file at `path`, read through `old`, with `content`.
// False, with nothing replaced and no temporary file left, when the path no
// longer shows the file that was read.
Result<bool> replace(FileSystem& fs, const std::string& path, const OpenFile& old, std::string_view content) {
  TempFile temp(fs, path);
  Status done = temp.create();
  if (done) done = temp.write(content);
  if (done) done = giveRights(fs, temp, old, path);
  if (done) done = temp.sync();
  if (!done) return fail(done.error());
  // The last look, one call before the rename.
  if (!stillShows(fs, path, old.identity())) return false;
  if (Status committed = temp.commit(); !committed) return fail(committed.error());
  return true;
}

}  // namespace

Status HostsFile::ensureReplaceable() const {
  if (unchangeable_) return fail("archivo protegido contra cambios: " + *path_);
  return {};
}

Status rewriteHosts(const Engine& engine, const BuildHosts& build) {
  FileSystem& fs = *engine.fs;
  const std::string& path = engine.hostsPath;
  for (int n = 0; n < kHostsAttempts; ++n) {
    Result<FileContent> read = readRegular(fs, path, kMaxHostsBytes);
    if (!read) return fail(read.error());
    Result<bool> flagged = unchangeable(fs, read->file.fd(), path);
    if (!flagged) return fail(flagged.error());

    const HostsFile hosts(path, read->data, *flagged);
    Result<NewHosts> next = build(hosts);
    if (!next) return fail(next.error());
    if (next->keep) return {};
    if (Status replaceable = hosts.ensureReplaceable(); !replaceable) return replaceable;
    Result<bool> replaced = replace(fs, path, read->file, next->content);
    if (!replaced) return fail(replaced.error());
    if (*replaced) return {};
  }
  return fail(std::string(kChangedMeanwhile));
}

}  // namespace tarvo
