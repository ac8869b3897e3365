#include "fileguard/fileguard.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "platform/path.h"
#include "platform/system.h"

namespace tarvo {

namespace {

// How often readRegular looks again at an entry seen without any link. The
// window of a rename can span several looks; a file system that reports no
// links at all costs a millisecond before it is refused.
constexpr int kMaxLooks = 1000;

FileIdentity identityOf(const struct stat& st) {
  const timespec mtime = sys::modificationTime(st);
  const timespec ctime = sys::changeTime(st);
  return {st.st_dev,   st.st_ino,     st.st_size, mtime.tv_sec, mtime.tv_nsec,
          ctime.tv_sec, ctime.tv_nsec, st.st_uid,  st.st_gid,    st.st_mode};
}

// Whether `name` is a temporary file's: the prefix and a decimal number.
bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  return !name.empty() && name.size() <= 10 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string tempName(std::string_view dir, std::string_view suffix) {
  return joinPath(dir, std::string(kTempPrefix).append(suffix));
}

// Reads `fd` to its end, but stops once more than `limit` bytes are in hand,
// however the file grew since it was examined. The errno of a failed read, or 0.
int readAtMost(FileSystem& fs, int fd, std::int64_t limit, std::size_t expected, LargeString& out) {
  const std::size_t cap = static_cast<std::size_t>(limit) + 1;
  std::size_t size = 0;
  std::size_t want = std::min(cap, expected + 1);
  int err = 0;
  while (size < cap) {
    // Grown without filling: the read fills it. (libstdc++ 12 may leave the
    // string longer than asked, up to its capacity: only `size` counts.)
    if (out.size() < want) {
      out.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
    }
    const ssize_t n = fs.read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == out.size()) want = std::min(cap, out.size() * 2);
  }
  out.resize(size);
  return err;
}

// F_FULLFSYNC, which also empties the drive's write cache; fsync only where
// the file system or the platform has none. Falling back after any other
// failure would call data safe that may still sit in the drive's cache.
int syncToDisk(FileSystem& fs, int fd) {
  if (fs.fullFsync(fd) == 0) return 0;
  if (!isUnsupported(errno) && errno != ENOTTY && errno != EINVAL) return -1;
  return fs.fsync(fd);
}

// Makes a rename in `dir` durable where the file system can sync a
// directory: one that cannot says so with EINVAL or ENOTSUP.
Status syncDirectory(FileSystem& fs, const std::string& dir) {
  const int fd = fs.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("open", dir, errno));
  const int err = syncToDisk(fs, fd) == 0 ? 0 : errno;
  fs.close(fd);
  if (err == 0 || err == EINVAL || isUnsupported(err)) return {};
  return fail(systemError("sync", dir, err));
}

}  // namespace

OpenFile::OpenFile(FileSystem& fs, int fd, const struct stat& status)
    : fd_(fd), fs_(&fs), identity_(identityOf(status)) {}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), fs_(other.fs_), identity_(other.identity_) {}

OpenFile::~OpenFile() {
  if (fd_ >= 0) fs_->close(fd_);
}

Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit) {
  auto notRegular = [&] { return fail("archivo no regular o demasiado grande: " + path); };
  struct stat st;
  // An entry swapped in between the lstat and the open (a file renamed over
  // the path, a link or a FIFO put there) is never read: the path is
  // examined again and the new entry judged as the first was. O_NOFOLLOW
  // refuses a link, O_NONBLOCK keeps a FIFO from blocking the open, and the
  // fstat tells whether what was opened is the file examined. A rename
  // between lstat's lookup and its reading of the entry shows the replaced
  // file with no link left: it is gone, so the path is examined again.
  for (int look = 0;; ++look) {
    const bool lastLook = look == kMaxLooks;
    if (fs.lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
    if (S_ISREG(st.st_mode) && st.st_nlink == 0 && !lastLook) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > limit) return notRegular();
    if (st.st_nlink != 1) return fail("archivo con enlaces adicionales: " + path);

    const int fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
      if (errno != ELOOP) return fail(systemError("open", path, errno));
      if (lastLook) return notRegular();
      continue;
    }
    struct stat opened;
    if (fs.fstat(fd, &opened) != 0) {
      const int err = errno;
      fs.close(fd);
      return fail(systemError("fstat", path, err));
    }
    if (S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
      FileContent content{{}, OpenFile(fs, fd, opened)};
      const int err = readAtMost(fs, fd, limit, static_cast<std::size_t>(opened.st_size), content.data);
      if (static_cast<std::int64_t>(content.data.size()) > limit) return fail("archivo demasiado grande");
      if (err != 0) return fail(systemError("read", path, err));
      return content;
    }
    fs.close(fd);
    if (lastLook) return notRegular();
  }
}

bool stillShows(FileSystem& fs, const std::string& path, const FileIdentity& identity) {
  struct stat st;
  return fs.lstat(path.c_str(), &st) == 0 && identityOf(st) == identity;
}

std::uint32_t drawRandom() {
  static std::random_device device;
  return static_cast<std::uint32_t>(device());
}

TempFile::~TempFile() {
  if (fd_ >= 0) fs_->close(fd_);
  // Not after the rename: the name could be another writer's by then.
  if (named_) fs_->unlink(path_.c_str());
  if (holding_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

Status TempFile::create(const RandomSource& draw) {
  sigset_t termination;
  sigemptyset(&termination);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, sig);
  pthread_sigmask(SIG_BLOCK, &termination, &previous_);
  holding_ = true;
  const std::string dir = directoryOf(target_);
  for (int tries = 0; tries < kMaxTempNames; ++tries) {
    path_ = tempName(dir, std::to_string(draw()));
    fd_ = fs_->open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      named_ = true;
      return {};
    }
    if (errno != EEXIST) return fail(systemError("open", path_, errno));
  }
  return fail("createtemp " + tempName(dir, "*") + ": file already exists");
}

Status TempFile::write(std::string_view data) {
  if (const int err = writeAll(*fs_, fd_, data); err != 0) return fail(systemError("write", path_, err));
  return {};
}

Status TempFile::sync() {
  Status result;
  if (syncToDisk(*fs_, fd_) != 0) result = fail(systemError("sync", path_, errno));
  if (fs_->close(std::exchange(fd_, -1)) != 0 && result) result = fail(systemError("close", path_, errno));
  return result;
}

Status TempFile::commit() {
  if (fs_->rename(path_.c_str(), target_.c_str()) != 0) return fail(systemError("rename", path_, target_, errno));
  named_ = false;
  if (std::exchange(holding_, false)) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  // A failure now says only that the rename may not survive a power cut.
  return syncDirectory(*fs_, directoryOf(target_));
}

Status atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode,
                   const RandomSource& draw) {
  TempFile temp(fs, path);
  if (Status s = temp.create(draw); !s) return s;
  if (Status s = temp.write(data); !s) return s;
  if (fs.fchmod(temp.fd(), mode & 0777) != 0) return fail(systemError("chmod", temp.path(), errno));
  if (Status s = temp.sync(); !s) return s;
  return temp.commit();
}

void removeLeftoverTemporaries(FileSystem& fs, std::initializer_list<std::string> dirs) {
  for (const std::string& dir : dirs) {
    const int fd = fs.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    std::vector<std::string> names;
    fs.readDirectory(fd, names);
    for (const std::string& name : names) {
      struct stat st;
      if (isTempName(name) && fs.fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        fs.unlinkat(fd, name.c_str(), 0);
    }
    fs.close(fd);
  }
}

}  // namespace tarvo
