// Test helpers for files and directories: whole-file reads and writes, modes,
// atomicWrite's leftovers, and scratch directories.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::testutil {

std::string contentOf(const std::string& path);
// Writes `content` to `path` and sets `mode`; whether both worked.
bool put(const std::string& path, std::string_view content, unsigned mode = 0644);
// The mode's permission and special bits (lstat), or ~0u when missing.
unsigned modeOf(const std::string& path);
struct stat statOf(const std::string& path);  // lstat; all zero when missing
bool exists(const std::string& path);          // lstat succeeds
// The temporary files of atomicWrite left in `dir`, as paths.
std::vector<std::string> tempLeftovers(const std::string& dir);

// A fresh empty directory under /tmp, or one that `root` names, removed
// with everything in it by the destructor; root is "" when there is none.
struct ScratchDir {
  ScratchDir();
  explicit ScratchDir(std::string given) : root(std::move(given)) {}
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(std::string_view name) const;
  std::string root;
};

// An access list as Linux keeps it in kAccessListAttribute (setfacl's
// form): user::rw- user:65534:r-- group::rw- mask::rw- other::r--.
std::string_view sampleAccessList();

#ifdef __linux__
// Sets a file's immutable or append-only flag (FS_IMMUTABLE_FL,
// FS_APPEND_FL), or clears both with 0, keeping its other flags (a file
// system may refuse to clear some); false with errno set where the file
// system keeps no flags.
bool lockFile(const std::string& path, int flags);
#endif

}  // namespace tarvo::testutil
