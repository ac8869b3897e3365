#include "fileguard/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

namespace {

// Collects the first failure of a tree deletion; later ones are dropped.
struct FirstError {
  std::optional<Error> error;
  void note(std::string_view op, const std::string& path, int err) {
    if (!error) error = systemError(op, path, err);
  }
};

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The names in the directory open on `dirFd`, "." and ".." left out. They are
// read in full before anything is deleted, so deleting cannot disturb the
// directory stream. Returns the errno of a failed read, or 0.
int listNames(int dirFd, std::vector<std::string>& names) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return err;
}

// Opens `name` under `parentFd` as a directory, refusing a symbolic link in
// its place. Returns the descriptor, or -1 with errno set.
int openDirectoryAt(int parentFd, const char* name) {
  return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isNotADirectory(int err) {
  // O_NOFOLLOW on a symbolic link gives ELOOP (EMLINK on some BSDs).
  return err == ENOTDIR || err == ELOOP || err == EMLINK;
}

void emptyDirectory(int dirFd, const std::string& dirPath, FirstError& first);

// Deletes the entry `name` of the directory open on `parentFd`, and for a
// directory everything beneath it first. A vanished entry is not an error:
// it is what the deletion wants.
void removeEntryAt(int parentFd, const std::string& name, const std::string& path,
                   FirstError& first) {
  struct stat st;
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) first.note("lstat", path, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = openDirectoryAt(parentFd, name.c_str());
    if (fd >= 0) {
      emptyDirectory(fd, path, first);
      ::close(fd);
      if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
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
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT)
    first.note("remove", path, errno);
}

void emptyDirectory(int dirFd, const std::string& dirPath, FirstError& first) {
  std::vector<std::string> names;
  if (int err = listNames(dirFd, names); err != 0) first.note("readdir", dirPath, err);
  for (const std::string& name : names) removeEntryAt(dirFd, name, join(dirPath, name), first);
}

}  // namespace

int removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  int fileErr = errno;
  if (::rmdir(path.c_str()) == 0) return 0;
  int dirErr = errno;
  return dirErr != ENOTDIR ? dirErr : fileErr;
}

Status removeOne(const std::string& path) {
  if (int err = removeEntry(path); err != 0) return fail(systemError("remove", path, err));
  return {};
}

Status removeTree(const std::string& path) {
  FirstError first;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(systemError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      emptyDirectory(fd, path, first);
      ::close(fd);
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) first.note("remove", path, errno);
      if (first.error) return fail(*first.error);
      return {};
    }
    if (errno == ENOENT) return {};
    if (!isNotADirectory(errno)) return fail(systemError("open", path, errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(systemError("remove", path, errno));
  return {};
}

}  // namespace tarvo
