#include "engine/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/path.h"
#include "platform/root_only.h"

namespace tarvo {

namespace {

// Creates one directory whose parent has passed the walk, and sets its mode
// through a descriptor that cannot have followed a link put in its place.
// One that another run has just created is left to the walk that follows.
Status makeDirectory(FileSystem& fs, const std::string& path) {
  if (fs.mkdir(path.c_str(), kCreatedDirMode) != 0) {
    const int err = errno;
    struct stat st;
    if (err == EEXIST && fs.lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, err));
  }
  const int fd = fs.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("open", path, errno));
  Status result;
  if (fs.fchmod(fd, kCreatedDirMode) != 0) result = fail(systemError("chmod", path, errno));
  fs.close(fd);
  return result;
}

}  // namespace

Status ensurePrivateDir(FileSystem& fs, const std::string& path, std::optional<gid_t> sharedGroup) {
  // The walk ends only at "/", so a relative path would never end it.
  if (path.empty() || path.front() != '/') return fail("directorio no seguro: " + path);

  // The path's directories from the top down, "/" left out. A trailing
  // slash would make lstat follow a symbolic link: none is kept.
  std::vector<std::string> chain;
  for (std::string p(withoutTrailingSlashes(path)); p != "/"; p = directoryOf(p)) chain.push_back(p);
  std::reverse(chain.begin(), chain.end());
  if (chain.empty()) return {};  // "/" itself is never examined
  // The tool's own directories: the data directory and its parent.
  const std::string ownTop = directoryOf(chain.back());
  auto walkUp = [&](const std::string& from) {
    return checkRootOnlyPath(fs, from, ownTop, sharedGroup);
  };

  // How far the path exists. The scan stops at a symbolic link, which the
  // walk then refuses: nothing is ever created through one.
  std::size_t existing = 0;
  for (; existing < chain.size(); ++existing) {
    const std::string& p = chain[existing];
    struct stat st;
    if (fs.lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return fail(systemError("lstat", p, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      ++existing;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(systemError("mkdir", p, ENOTDIR));
  }
  if (Status safe = walkUp(existing == 0 ? "/" : chain[existing - 1]); !safe) return safe;
  if (existing == chain.size()) return {};

  for (std::size_t i = existing; i < chain.size(); ++i) {
    if (Status made = makeDirectory(fs, chain[i]); !made) return made;
  }
  return walkUp(chain.back());
}

}  // namespace tarvo
