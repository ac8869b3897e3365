#include "platform/root_only.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/path.h"

namespace tarvo {

namespace {

// Whether `dir` is a proper ancestor of `path`.
bool isAbove(std::string_view dir, std::string_view path) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

Status checkRootOnlyPath(FileSystem& fs, std::string path, std::string_view ownTop,
                         std::optional<gid_t> sharedGroup) {
  ownTop = withoutTrailingSlashes(ownTop);
  for (path = std::string(withoutTrailingSlashes(path)); path != "/"; path = directoryOf(path)) {
    struct stat st;
    if (fs.lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
    if (!S_ISDIR(st.st_mode)) return fail("directorio no seguro: " + path);
    unsigned writers = st.st_mode & unsigned{S_IWGRP | S_IWOTH};
    if (sharedGroup && st.st_gid == *sharedGroup && isAbove(path, ownTop)) writers &= ~unsigned{S_IWGRP};
    const int writable = writers != 0 ? 1 : fs.accessListGrantsWrite(path.c_str());
    if (writable < 0) return fail(systemError("acl_get_link_np", path, errno));
    if (writable == 1) return fail("directorio escribible por terceros: " + path);
    if (st.st_uid != 0) return fail("directorio no pertenece a root: " + path);
  }
  return {};
}

Status checkRootOnlyProgram(FileSystem& fs, const std::string& path, std::optional<gid_t> sharedGroup) {
  struct stat st;
  if (fs.lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
  const int listed = S_ISREG(st.st_mode) ? fs.accessListGrantsWrite(path.c_str()) : 0;
  if (listed < 0) return fail(systemError("acl_get_link_np", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || listed == 1)
    return fail("ejecutable no fiable: " + path);
  const std::string dir = directoryOf(path);
  if (Status trusted = checkRootOnlyPath(fs, dir, dir, sharedGroup); !trusted)
    return fail("ejecutable no fiable: " + trusted.error().text);
  return {};
}

}  // namespace tarvo
