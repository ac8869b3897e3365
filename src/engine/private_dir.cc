#include "engine/private_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/path.h"

namespace tarvo {

Status makeDirectories(FileSystem& fs, const std::string& path) {
  struct stat st;
  if (fs.stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = directoryOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status made = makeDirectories(fs, parent); !made) return made;
  }
  if (fs.mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Another run may have created it in the meantime.
    if (fs.lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, err));
  }
  return {};
}

Status ensurePrivateDir(FileSystem& fs, const std::string& path) {
  // The walk ends only at "/", so a relative path would never end it.
  if (path.empty() || path.front() != '/') return fail("directorio no seguro: " + path);
  if (Status made = makeDirectories(fs, path); !made) return made;

  // A trailing slash would make lstat follow a symbolic link.
  for (std::string current(withoutTrailingSlashes(path)); current != "/"; current = directoryOf(current)) {
    struct stat st;
    if (fs.lstat(current.c_str(), &st) != 0) return fail(systemError("lstat", current, errno));
    if (!S_ISDIR(st.st_mode)) return fail("directorio no seguro: " + current);
    if ((st.st_mode & 022) != 0) return fail("directorio escribible por terceros: " + current);
    if (st.st_uid != 0) return fail("directorio no pertenece a root: " + current);
  }
  return {};
}

}  // namespace tarvo
