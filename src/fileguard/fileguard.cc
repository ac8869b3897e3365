#include "fileguard/fileguard.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include "fileguard/temp_file.h"
#include "platform/path.h"

namespace tarvo {

namespace {

// How often readRegular looks again at an entry seen without any link. The
// window of a rename can span several looks; a file system that reports no
// links at all costs a millisecond before it is refused.
constexpr int kMaxLooks = 1000;

// Reads `fd` to its end, but stops once more than `limit` bytes are in hand:
// a file that grew since it was examined can never make us hold more than
// limit + 1 bytes. Returns the errno of a failed read, or 0.
int readAtMost(FileSystem& fs, int fd, std::int64_t limit, std::size_t expected, std::string& out) {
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

// F_FULLFSYNC, which also empties the drive's write cache; fsync where the
// file system (or, on Linux, the platform) has no such call.
int syncToDisk(FileSystem& fs, int fd) {
  if (fs.fullFsync(fd) == 0) return 0;
  return fs.fsync(fd);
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
  static std::random_device device;
  return static_cast<std::uint32_t>(device());
}

}  // namespace

Result<FileContent> readRegular(FileSystem& fs, const std::string& path, std::int64_t limit) {
  struct stat st;
  // A rename over the path can land between lstat's lookup and its reading
  // of the entry, which then shows the replaced file after it lost its last
  // link. That file is gone, not linked elsewhere: look at the path again.
  for (int look = 0;; ++look) {
    if (fs.lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || look == kMaxLooks) break;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > limit)
    return fail("archivo no regular o demasiado grande: " + path);
  if (st.st_nlink != 1) return fail("archivo con enlaces adicionales: " + path);

  // O_NONBLOCK: should the entry be swapped for a FIFO after the lstat, the
  // read ends at once instead of waiting for a writer.
  const int fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return fail(systemError("open", path, errno));
  FileContent result;
  const int err = readAtMost(fs, fd, limit, static_cast<std::size_t>(st.st_size), result.data);
  fs.close(fd);
  if (static_cast<std::int64_t>(result.data.size()) > limit) return fail("archivo demasiado grande");
  if (err != 0) return fail(systemError("read", path, err));
  result.mode = st.st_mode & 0777;
  result.owner = st.st_uid;
  return result;
}

std::string tempNameIn(std::string_view dir, std::string_view suffix) {
  std::string name(kTempPrefix);
  name.append(suffix);
  return joinPath(dir, name);
}

Status atomicWriteWith(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode,
                       const RandomSource& draw) {
  const std::string dir = directoryOf(path);
  std::string temp;
  int fd = -1;
  for (int tries = 0; tries < kMaxTempNames && fd < 0; ++tries) {
    temp = tempNameIn(dir, std::to_string(draw()));
    fd = fs.open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(systemError("open", temp, errno));
  }
  if (fd < 0) return fail(tempNameIn(dir, "*").insert(0, "createtemp ") + ": file already exists");

  Status result;
  if (fs.fchmod(fd, mode & 0777) != 0) {
    result = fail(systemError("chmod", temp, errno));
  } else if (const int err = writeAll(fs, fd, data); err != 0) {
    result = fail(systemError("write", temp, err));
  } else if (syncToDisk(fs, fd) != 0) {
    result = fail(systemError("sync", temp, errno));
  }
  if (fs.close(fd) != 0 && result) result = fail(systemError("close", temp, errno));
  if (result && fs.rename(temp.c_str(), path.c_str()) != 0)
    result = fail(systemError("rename", temp, path, errno));
  // After a successful rename the temporary name is gone; removing it again
  // could only hit a file that another writer has since created under it.
  if (!result) fs.unlink(temp.c_str());
  return result;
}

Status atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode) {
  return atomicWriteWith(fs, path, data, mode, drawRandom);
}

}  // namespace tarvo
