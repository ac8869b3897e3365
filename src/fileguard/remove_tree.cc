#include "fileguard/remove_tree.h"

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

void emptyDirectory(FileSystem& fs, int dirFd, const std::string& dirPath, FirstError& first);

// Whether the directory open on `fd` is where a file system is mounted (a
// bind mount of the same file system has its parent's device number). Notes
// the failed call and answers true when it cannot tell, so that nothing is
// deleted on a guess.
bool mountedHere(FileSystem& fs, int fd, const std::string& path, FirstError& first) {
  struct stat self;
  struct stat parent;
  if (fs.fstat(fd, &self) != 0) {
    first.note("fstat", path, errno);
    return true;
  }
  if (fs.fstatat(fd, "..", &parent, 0) != 0) {
    first.note("lstat", joinPath(path, ".."), errno);
    return true;
  }
  if (self.st_dev != parent.st_dev) return true;
  const int root = fs.isMountRoot(fd);
  if (root < 0 && errno != ENOTSUP) {
    first.note("statx", path, errno);
    return true;
  }
  return root == 1;
}

// Deletes the entry `name` of the directory open on `parentFd` (for the
// tree's root, its path from AT_FDCWD), a directory's contents first. A
// vanished entry is what the deletion wants, not an error.
void removeEntryAt(FileSystem& fs, int parentFd, const std::string& name, const std::string& path,
                   FirstError& first) {
  struct stat st;
  if (fs.fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) first.note("lstat", path, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = fs.openat(parentFd, name.c_str(), kDescend, 0);
    if (fd >= 0) {
      if (mountedHere(fs, fd, path, first)) {
        first.note("remove", path, EBUSY);
        fs.close(fd);
        return;
      }
      emptyDirectory(fs, fd, path, first);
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
void emptyDirectory(FileSystem& fs, int dirFd, const std::string& dirPath, FirstError& first) {
  std::vector<std::string> names;
  if (fs.readDirectory(dirFd, names) != 0) first.note("readdir", dirPath, errno);
  for (const std::string& name : names) removeEntryAt(fs, dirFd, name, joinPath(dirPath, name), first);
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
  removeEntryAt(fs, AT_FDCWD, path, path, first);
  if (first.error) return fail(*first.error);
  return {};
}

}  // namespace tarvo
