#include "fileguard/remove.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/path.h"

namespace tarvo {

namespace {

// Collects the first failure of a tree deletion; later ones are dropped.
struct FirstError {
  std::optional<Error> error;
  void note(std::string_view op, const std::string& path, int err) {
    if (!error) error = systemError(op, path, err);
  }
};

// Opening a directory to descend it: never through a symbolic link.
constexpr int kDescend = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isNotADirectory(int err) {
  // O_NOFOLLOW on a symbolic link gives ELOOP (EMLINK on some BSDs).
  return err == ENOTDIR || err == ELOOP || err == EMLINK;
}

void emptyDirectory(FileSystem& fs, int dirFd, const std::string& dirPath, dev_t device, FirstError& first);

// Deletes the entry `name` of the directory open on `parentFd` (the root of
// the tree: its path, from AT_FDCWD), and for a directory everything beneath
// it first. A vanished entry is not an error: it is what the deletion wants.
// `device` is the tree's, none for its root: a directory on another one is a
// file system mounted there, whose content is not ours to empty, and it fails
// as the kernel would fail its removal.
void removeEntryAt(FileSystem& fs, int parentFd, const std::string& name, const std::string& path,
                   std::optional<dev_t> device, FirstError& first) {
  struct stat st;
  if (fs.fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) first.note("lstat", path, errno);
    return;
  }
  if (S_ISDIR(st.st_mode) && device && st.st_dev != *device) {
    first.note("remove", path, EBUSY);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = fs.openat(parentFd, name.c_str(), kDescend, 0);
    if (fd >= 0) {
      emptyDirectory(fs, fd, path, st.st_dev, first);
      fs.close(fd);
      if (fs.unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        first.note("remove", path, errno);
      return;
    }
    if (errno == ENOENT) return;
    if (!isNotADirectory(errno)) {
      first.note("open", path, errno);
      return;
    }
    // Swapped for a file or a link since it was examined: delete that.
  }
  if (fs.unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) first.note("remove", path, errno);
}

// The names are read in full before anything is deleted, so deleting cannot
// disturb the directory stream.
void emptyDirectory(FileSystem& fs, int dirFd, const std::string& dirPath, dev_t device, FirstError& first) {
  std::vector<std::string> names;
  if (fs.readDirectory(dirFd, names) != 0) first.note("readdir", dirPath, errno);
  for (const std::string& name : names)
    removeEntryAt(fs, dirFd, name, joinPath(dirPath, name), device, first);
}

}  // namespace

int removeEntry(FileSystem& fs, const std::string& path) {
  if (fs.unlink(path.c_str()) == 0) return 0;
  const int fileErr = errno;
  if (fs.rmdir(path.c_str()) == 0) return 0;
  const int dirErr = errno;
  return dirErr != ENOTDIR ? dirErr : fileErr;
}

Status removeTree(FileSystem& fs, const std::string& path) {
  FirstError first;
  removeEntryAt(fs, AT_FDCWD, path, path, std::nullopt, first);
  if (first.error) return fail(*first.error);
  return {};
}

}  // namespace tarvo
