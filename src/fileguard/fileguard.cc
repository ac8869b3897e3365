#include "fileguard/fileguard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

bool unsupported(int err) {
#if ENOTSUP != EOPNOTSUPP
  if (err == EOPNOTSUPP) return true;
#endif
  return err == ENOTSUP;
}

// F_FULLFSYNC, which also empties the drive's write cache; fsync only where
// the file system (or, on Linux, the platform) has no such call. Any other
// failure of the full flush is the flush's failure: falling back then would
// report data as safe that may still sit in the drive's cache.
int syncToDisk(FileSystem& fs, int fd) {
  if (fs.fullFsync(fd) == 0) return 0;
  if (!unsupported(errno) && errno != ENOTTY && errno != EINVAL) return -1;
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
  if (err == 0 || err == EINVAL || unsupported(err)) return {};
  return fail(systemError("sync", dir, err));
}

// Writes all of `data`; returns the errno of a failed write, or 0.
int writeAll(FileSystem& fs, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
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

// The extended attributes a replaced file's successor inherits from it, as
// name and value. Its mode, owner and group are in the identity it was read
// with.
using Attributes = std::vector<std::pair<const char*, std::string>>;

// The extended attributes that carry the access list and the security label.
// (macOS keeps its access list out of reach of the attribute calls; its form
// would be acl_get_fd_np and acl_set_fd_np with ACL_TYPE_EXTENDED.)
#ifdef __linux__
constexpr std::array<const char*, 2> kInheritedAttributes = {"system.posix_acl_access", "security.selinux"};
#else
constexpr std::array<const char*, 0> kInheritedAttributes = {};
#endif
// The kernel's largest attribute value.
constexpr std::size_t kMaxAttributeBytes = 65536;

bool noSuchAttribute(int err) {
#if defined(ENOATTR) && ENOATTR != ENODATA
  if (err == ENOATTR) return true;
#endif
  return err == ENODATA || unsupported(err);
}

// Collects the attributes the file `read` at `path` hands on, through a
// descriptor of that very file. False when the path no longer shows it.
Result<bool> inheritFrom(FileSystem& fs, const std::string& path, const FileIdentity& read, Attributes& out) {
  const int fd = fs.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return fail(systemError("open", path, errno));
  }
  Result<bool> same = true;
  struct stat st;
  if (fs.fstat(fd, &st) != 0) {
    same = fail(systemError("fstat", path, errno));
  } else if (identityOf(st) != read) {
    same = false;
  } else {
    for (const char* name : kInheritedAttributes) {
      std::string value(kMaxAttributeBytes, '\0');
      const ssize_t n = fs.fgetxattr(fd, name, value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<std::size_t>(n));
        out.emplace_back(name, std::move(value));
      } else if (!noSuchAttribute(errno)) {
        same = fail(systemError("getxattr", path, errno));
        break;
      }
    }
  }
  fs.close(fd);
  return same;
}

// Gives the temporary file open on `fd` the owner and group of the replaced
// file, read as `read`, and its `attributes`. The owner and group are changed
// only where they differ, so a file already the running user's needs no
// privilege.
Status bequeath(FileSystem& fs, int fd, const std::string& temp, const FileIdentity& read,
                const Attributes& attributes) {
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return fail(systemError("fstat", temp, errno));
  const uid_t owner = st.st_uid == read.owner ? static_cast<uid_t>(-1) : read.owner;
  const gid_t group = st.st_gid == read.group ? static_cast<gid_t>(-1) : read.group;
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) && fs.fchown(fd, owner, group) != 0)
    return fail(systemError("chown", temp, errno));
  for (const auto& [name, value] : attributes) {
    if (fs.fsetxattr(fd, name, value.data(), value.size()) != 0) return fail(systemError("setxattr", temp, errno));
  }
  return {};
}

// Whether `path` still names the file `read`, unchanged.
bool stillShows(FileSystem& fs, const std::string& path, const FileIdentity& read) {
  struct stat st;
  return fs.lstat(path.c_str(), &st) == 0 && identityOf(st) == read;
}

}  // namespace

Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit) {
  auto notRegular = [&] { return fail("archivo no regular o demasiado grande: " + path); };
  struct stat st;
  struct stat opened;
  int fd = -1;
  // The path is examined, then opened. An entry swapped in between (a file
  // renamed over the path, a link or a FIFO put there) is never read: the
  // path is examined again and the new entry judged as the first was.
  // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from blocking the
  // open, and the fstat tells whether what was opened is the file examined.
  // A rename can also land between lstat's lookup and its reading of the
  // entry, which then shows the replaced file after it lost its last link:
  // that file is gone, not linked elsewhere, so the path is examined again.
  for (int look = 0; fd < 0; ++look) {
    const bool lastLook = look == kMaxLooks;
    if (fs.lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
    if (S_ISREG(st.st_mode) && st.st_nlink == 0 && !lastLook) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > limit) return notRegular();
    if (st.st_nlink != 1) return fail("archivo con enlaces adicionales: " + path);

    fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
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
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      fs.close(fd);
      fd = -1;
      if (lastLook) return notRegular();
    }
  }
  FileContent result;
  const int err = readAtMost(fs, fd, limit, static_cast<std::size_t>(st.st_size), result.data);
  fs.close(fd);
  if (static_cast<std::int64_t>(result.data.size()) > limit) return fail("archivo demasiado grande");
  if (err != 0) return fail(systemError("read", path, err));
  // Taken before the read: whatever changes the file from here on, even
  // while it is read, shows in its status.
  result.identity = identityOf(opened);
  return result;
}

std::string tempNameIn(std::string_view dir, std::string_view suffix) {
  std::string name(kTempPrefix);
  name.append(suffix);
  return joinPath(dir, name);
}

Result<Replaced> atomicWriteWith(FileSystem& fs, const std::string& path, const Content& content, unsigned mode,
                                 const RandomSource& draw, const FileIdentity* read) {
  Attributes inherited;
  if (read != nullptr) {
    Result<bool> same = inheritFrom(fs, path, *read, inherited);
    if (!same) return fail(same.error());
    if (!*same) return Replaced::fileChanged;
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

    // The owner and access list before the mode: a new access list sets the
    // group bits, which the mode then fixes.
    if (read != nullptr) result = bequeath(fs, fd, temp, *read, inherited);
    if (result && fs.fchmod(fd, mode & 0777) != 0) result = fail(systemError("chmod", temp, errno));
    if (result) {
      content(put);
      if (writeError != 0) result = fail(systemError("write", temp, writeError));
    }
    if (result && syncToDisk(fs, fd) != 0) result = fail(systemError("sync", temp, errno));
    if (fs.close(fd) != 0 && result) result = fail(systemError("close", temp, errno));
    // The last look, one call before the rename.
    if (result && read != nullptr) changed = !stillShows(fs, path, *read);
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

Result<Replaced> replaceFile(FileSystem& fs, const std::string& path, const Content& content,
                             const FileIdentity& read) {
  return atomicWriteWith(fs, path, content, read.mode & 0777, drawRandom, &read);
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
