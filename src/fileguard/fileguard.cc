#include "fileguard/fileguard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fileguard/inheritance.h"
#include "fileguard/temp_file.h"
#include "platform/path.h"

namespace tarvo {

namespace {

// How often readRegular looks again at an entry seen without any link. The
// window of a rename can span several looks; a file system that reports no
// links at all costs a millisecond before it is refused.
constexpr int kMaxLooks = 1000;

FileIdentity identityOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& mtime = st.st_mtimespec;
  const struct timespec& ctime = st.st_ctimespec;
#else
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#endif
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

// Reads `fd` to its end, but stops once more than `limit` bytes are in hand:
// a file that grew since it was examined can never make us hold more than
// limit + 1 bytes. Returns the errno of a failed read, or 0.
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

// pread, repeated when interrupted.
ssize_t readAt(FileSystem& fs, int fd, char* buffer, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = fs.pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// F_FULLFSYNC, which also empties the drive's write cache; fsync only where
// the file system (or, on Linux, the platform) has no such call. Any other
// failure of the full flush is the flush's failure: falling back then would
// report data as safe that may still sit in the drive's cache.
int syncToDisk(FileSystem& fs, int fd) {
  if (fs.fullFsync(fd) == 0) return 0;
  if (!isUnsupported(errno) && errno != ENOTTY && errno != EINVAL) return -1;
  return fs.fsync(fd);
}

// Makes a rename in `dir` durable: without it a power cut can bring back the
// old entry on file systems that do not order the two. A file system that
// cannot sync a directory says so with EINVAL or ENOTSUP, and that is all it
// can do.
Status syncDirectory(FileSystem& fs, const std::string& dir) {
  const int fd = fs.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("open", dir, errno));
  const int err = fs.fsync(fd) == 0 ? 0 : errno;
  fs.close(fd);
  if (err == 0 || err == EINVAL || isUnsupported(err)) return {};
  return fail(systemError("sync", dir, err));
}

std::uint32_t drawRandom() {
  // libc++ on Linux reads /dev/urandom and throws where there is none (a
  // bare chroot). A name is only a guess that O_EXCL checks, so the clock
  // and a count serve as well then; the run must not end on it.
  try {
    static std::random_device device;
    return static_cast<std::uint32_t>(device());
  } catch (const std::exception&) {
    static std::uint32_t count = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint32_t>(now) ^ (++count * 2654435761u);
  }
}

// Holds SIGTERM, SIGINT and SIGHUP pending while it lives, from the creation
// of a temporary file to the end of its rename: a run stopped by one of them
// then ends right after the rename, by the signal's default action, instead
// of leaving a partial temporary file behind.
class TerminationHeld {
 public:
  TerminationHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~TerminationHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  sigset_t previous_;
};

// Whether `path` still names the file `read`, unchanged.
bool stillShows(FileSystem& fs, const std::string& path, const FileIdentity& read) {
  struct stat st;
  return fs.lstat(path.c_str(), &st) == 0 && identityOf(st) == read;
}

// Whether the file open on `fd`, whose status is `st`, is immutable or
// append-only.
Result<bool> isLocked(FileSystem& fs, int fd, const struct stat& st, const std::string& path) {
#if defined(__APPLE__)
  (void)fs;
  (void)fd;
  (void)path;
  return (st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND)) != 0;
#elif defined(__linux__)
  (void)st;
  unsigned flags = 0;
  if (fs.getFileFlags(fd, &flags) != 0) {
    if (errno == ENOTTY || isUnsupported(errno)) return false;  // a file system without flags
    return fail(systemError("ioctl", path, errno));
  }
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
  (void)fs;
  (void)fd;
  (void)st;
  (void)path;
  return false;
#endif
}

// The refusals of a file that is not a regular file within its limit, or
// that has more links than one.
Error notRegularError(const std::string& path) { return Error("archivo no regular o demasiado grande: " + path); }
Error extraLinksError(const std::string& path) { return Error("archivo con enlaces adicionales: " + path); }

// Opens `path` for reading, once it is found to be a regular file of one
// link within `limit`, and sets `opened` to the status of what was opened.
Result<int> openExamined(FileSystem& fs, const std::string& path, std::int64_t limit, struct stat& opened) {
  auto notRegular = [&] { return fail(notRegularError(path)); };
  struct stat st;
  // The path is examined, then opened. An entry swapped in between (a file
  // renamed over the path, a link or a FIFO put there) is never read: the
  // path is examined again and the new entry judged as the first was.
  // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from blocking the
  // open, and the fstat tells whether what was opened is the file examined.
  // A rename can also land between lstat's lookup and its reading of the
  // entry, which then shows the replaced file after it lost its last link:
  // that file is gone, not linked elsewhere, so the path is examined again.
  for (int look = 0;; ++look) {
    const bool lastLook = look == kMaxLooks;
    if (fs.lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
    if (S_ISREG(st.st_mode) && st.st_nlink == 0 && !lastLook) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > limit) return notRegular();
    if (st.st_nlink != 1) return fail(extraLinksError(path));

    const int fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
      if (errno != ELOOP) return fail(systemError("open", path, errno));
      if (lastLook) return notRegular();
      continue;
    }
    if (fs.fstat(fd, &opened) != 0) {
      const int err = errno;
      fs.close(fd);
      return fail(systemError("fstat", path, err));
    }
    if (S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) return fd;
    fs.close(fd);
    if (lastLook) return notRegular();
  }
}

// Reads the file open on `fd`, examined as `opened`, whole. The descriptor
// stays open.
Result<FileContent> readOpened(FileSystem& fs, int fd, const struct stat& opened, const std::string& path,
                               std::int64_t limit) {
  FileContent result;
  const int err = readAtMost(fs, fd, limit, static_cast<std::size_t>(opened.st_size), result.data);
  if (static_cast<std::int64_t>(result.data.size()) > limit) return fail("archivo demasiado grande");
  if (err != 0) return fail(systemError("read", path, err));
  // Taken before the read: whatever changes the file from here on, even
  // while it is read, shows in its status.
  result.identity = identityOf(opened);
  return result;
}

}  // namespace

Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit) {
  struct stat opened;
  Result<int> fd = openExamined(fs, path, limit, opened);
  if (!fd) return fail(fd.error());
  Result<FileContent> content = readOpened(fs, *fd, opened, path, limit);
  fs.close(*fd);
  return content;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) fs_->close(fd_);
}

Result<HeldFile> readHeld(FileSystem& fs, const std::string& path, std::int64_t limit) {
  struct stat opened;
  Result<int> fd = openExamined(fs, path, limit, opened);
  if (!fd) return fail(fd.error());
  Result<FileContent> content = readOpened(fs, *fd, opened, path, limit);
  Result<bool> locked = false;
  if (content) locked = isLocked(fs, *fd, opened, path);
  if (!content || !locked) {
    fs.close(*fd);
    return fail(!content ? content.error() : locked.error());
  }
  return HeldFile(fs, *fd, std::move(*content), *locked);
}

Status replaceable(const HeldFile& file, const std::string& path) {
  if (file.locked()) return fail("archivo protegido contra cambios: " + path);
  return {};
}

bool awaitWriters(FileSystem& fs, const HeldFile& file, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Given up at once: no one can break it in between but by opening the
    // unlinked file anew for writing through /proc.
    if (fs.setLease(file.fd(), F_RDLCK) == 0) {
      fs.setLease(file.fd(), F_UNLCK);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Status appendInPlace(FileSystem& fs, const std::string& path, std::string_view data, bool ownLine) {
  const int fd = fs.open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("open", path, errno));
  Status result;
  struct stat st;
  char last = '\n';
  if (fs.fstat(fd, &st) != 0) {
    result = fail(systemError("fstat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    result = fail(notRegularError(path));
  } else if (st.st_nlink != 1) {
    result = fail(extraLinksError(path));
  } else if (ownLine && st.st_size > 0 && fs.pread(fd, &last, 1, st.st_size - 1) != 1) {
    result = fail(systemError("read", path, errno));
  } else if (int err = writeAll(fs, fd, last == '\n' ? data : std::string("\n").append(data)); err != 0) {
    result = fail(systemError("write", path, err));
  }
  fs.close(fd);
  return result;
}

Result<bool> readAppended(FileSystem& fs, const HeldFile& file, const std::string& path,
                          std::initializer_list<std::string_view> known, std::int64_t limit, std::string& added) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  std::string buffer(kPieceBytes, '\0');
  off_t offset = 0;
  for (std::string_view piece : known) {
    while (!piece.empty()) {
      const ssize_t n = readAt(fs, file.fd(), buffer.data(), std::min(piece.size(), kPieceBytes), offset);
      if (n < 0) return fail(systemError("read", path, errno));
      const auto got = static_cast<std::size_t>(n);
      if (got == 0 || piece.substr(0, got) != std::string_view(buffer.data(), got)) return false;
      piece.remove_prefix(got);
      offset += n;
    }
  }
  const std::size_t before = added.size();
  for (;;) {
    const ssize_t n = readAt(fs, file.fd(), buffer.data(), kPieceBytes, offset);
    if (n == 0) return true;
    if (n < 0 || offset + n > limit) {
      const int err = errno;
      added.resize(before);
      if (n < 0) return fail(systemError("read", path, err));
      return fail("archivo demasiado grande");
    }
    added.append(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
}

std::string tempNameIn(std::string_view dir, std::string_view suffix) {
  std::string name(kTempPrefix);
  name.append(suffix);
  return joinPath(dir, name);
}

Result<Replaced> atomicWriteWith(FileSystem& fs, const std::string& path, const Content& content, unsigned mode,
                                 const RandomSource& draw, const HeldFile* read) {
  Inheritance inherited;
  if (read != nullptr) {
    if (Status open = replaceable(*read, path); !open) return fail(open.error());
    // The first look: a file changed since it was read hands nothing on.
    if (!stillShows(fs, path, read->identity())) return Replaced::fileChanged;
    Result<Inheritance> from = inheritanceOf(fs, read->fd(), path, read->identity().owner, read->identity().group);
    if (!from) return fail(from.error());
    inherited = std::move(*from);
  }

  const std::string dir = directoryOf(path);
  Status result;
  bool changed = false;
  int fd = -1;
  int writeError = 0;
  // Made before the temporary file exists, so that writing allocates nothing:
  // a failed allocation would end the run with the file left behind.
  const PieceSink put = [&](std::string_view piece) {
    writeError = writeAll(fs, fd, piece);
    return writeError == 0;
  };
  {
    const TerminationHeld held;
    std::string temp;
    for (int tries = 0; tries < kMaxTempNames && fd < 0; ++tries) {
      temp = tempNameIn(dir, std::to_string(draw()));
      fd = fs.open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return fail(systemError("open", temp, errno));
    }
    if (fd < 0) return fail(tempNameIn(dir, "*").insert(0, "createtemp ") + ": file already exists");

    if (read != nullptr) {
      result = giveAttributes(fs, fd, temp, inherited, mode);
    } else if (fs.fchmod(fd, mode & 0777) != 0) {
      result = fail(systemError("chmod", temp, errno));
    }
    if (result) {
      content(put);
      if (writeError != 0) result = fail(systemError("write", temp, writeError));
    }
    // Before the sync, which then covers the new owner too.
    if (result && read != nullptr) result = giveOwner(fs, fd, temp, inherited, mode);
    if (result && syncToDisk(fs, fd) != 0) result = fail(systemError("sync", temp, errno));
    if (fs.close(fd) != 0 && result) result = fail(systemError("close", temp, errno));
    // The last look, one call before the rename.
    if (result && read != nullptr) changed = !stillShows(fs, path, read->identity());
    if (result && !changed && fs.rename(temp.c_str(), path.c_str()) != 0)
      result = fail(systemError("rename", temp, path, errno));
    // After a successful rename the temporary name is gone; removing it again
    // could only hit a file that another writer has since created under it.
    if (!result || changed) fs.unlink(temp.c_str());
  }
  if (!result) return fail(result.error());
  if (changed) return Replaced::fileChanged;
  // The rename has taken place: a failure from here on says only that it
  // may not survive a power cut.
  if (Status synced = syncDirectory(fs, dir); !synced) return fail(synced.error());
  return Replaced::yes;
}

Status atomicWrite(FileSystem& fs, const std::string& path, const Content& content, unsigned mode) {
  Result<Replaced> r = atomicWriteWith(fs, path, content, mode, drawRandom);
  if (!r) return fail(r.error());
  return {};
}

Status atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode) {
  return atomicWrite(fs, path, [data](const PieceSink& put) { put(data); }, mode);
}

Result<Replaced> replaceFile(FileSystem& fs, const std::string& path, const Content& content, const HeldFile& read) {
  return atomicWriteWith(fs, path, content, read.identity().mode & 0777, drawRandom, &read);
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
