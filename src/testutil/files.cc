#include "testutil/files.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fileguard/fileguard.h"
#include "platform/path.h"

namespace tarvo::testutil {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool put(const std::string& path, std::string_view content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st = {};
  return st;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(kTempPrefix)) found.push_back(joinPath(dir, name));
  }
  return found;
}

#ifdef __linux__
bool lockFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int now = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
  now = (now & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  errno = err;
  return done;
}
#endif

std::string_view sampleAccessList() {
  // A version, then (tag, permissions, id) entries.
  static constexpr unsigned char kList[] = {
      2, 0, 0, 0,                                    // version
      1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,            // user::rw-
      2, 0, 4, 0, 0xfe, 0xff, 0, 0,                  // user:65534:r--
      4, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,            // group::rw-
      0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,         // mask::rw-
      0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};        // other::r--
  return {reinterpret_cast<const char*>(kList), sizeof kList};
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/tarvo-test-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) root = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

std::string ScratchDir::path(std::string_view name) const { return joinPath(root, name); }

}  // namespace tarvo::testutil
