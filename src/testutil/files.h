// Test helpers for files and directories: whole-file reads and writes, modes,
// leftovers of atomicWrite, and scratch directories, plain or safe enough for
// the data directory's walk.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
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

// A fresh empty directory, removed with everything in it by the destructor.
// An ordinary one lies under /tmp; a safe one comes from makeSafeDir and is
// empty (root is "") when that cannot make one.
struct ScratchDir {
  explicit ScratchDir(bool safe = false);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(std::string_view name) const;
  std::string root;
};

// Why this process can have no directory that the data directory's walk
// trusts, for a test to skip with; "" when it can. Not root, or, outside
// Linux, a build tree that is not root's and closed to others (on Linux a
// private tmpfs stands in for it).
std::string whyNoSafeDir();

// A fresh directory inside which ensurePrivateDir can succeed: every
// ancestor is a root-owned directory closed to group and others. It lies
// under the build tree when that is safe, else (on Linux) in a tmpfs
// mounted in a private mount namespace of this test process. Empty when not
// root or when neither works.
std::string makeSafeDir();

}  // namespace tarvo::testutil
