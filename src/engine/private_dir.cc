#include "engine/private_dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace tarvo {

std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t cut = p.rfind('/');
  if (cut == std::string::npos) return ".";
  p.resize(cut);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

Status makeDirectories(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status made = makeDirectories(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Another run may have created it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, err));
  }
  return {};
}

Status ensurePrivateDir(const std::string& path) {
  // The walk ends only at "/", so a relative path would never end it.
  if (path.empty() || path.front() != '/') return fail("directorio no seguro: " + path);
  if (Status made = makeDirectories(path); !made) return made;

  // A trailing slash would make lstat follow a symbolic link.
  std::string start = path;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  for (std::string current = start; current != "/"; current = parentOf(current)) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return fail(systemError("lstat", current, errno));
    if (!S_ISDIR(st.st_mode)) return fail("directorio no seguro: " + current);
    if ((st.st_mode & 022) != 0) return fail("directorio escribible por terceros: " + current);
    if (st.st_uid != 0) return fail("directorio no pertenece a root: " + current);
  }
  return {};
}

}  // namespace tarvo
