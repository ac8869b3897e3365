#include "testutil/files.h"

#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/private_dir.h"
#include "fileguard/temp_file.h"
#include "platform/file_system.h"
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
  return ::chmod(path.c_str(), mode) == 0;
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

ScratchDir::ScratchDir(bool safe) {
  if (safe) {
    root = makeSafeDir();
    return;
  }
  char tmpl[] = "/tmp/tarvo-test-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) root = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

std::string ScratchDir::path(std::string_view name) const { return joinPath(root, name); }

namespace {

bool isPrivateDir(const std::string& path) {
  return ensurePrivateDir(realFileSystem(), path).has_value();
}

std::string safeBase() {
  if (::geteuid() != 0) return "";
  const std::string inBuild = TARVO_BUILD_DIR "/engine-test-dirs";
  if (isPrivateDir(inBuild)) return inBuild;
#ifdef __linux__
  // The build tree lies below a directory others can write (a clone in
  // /tmp, say): give the tests a private tmpfs instead.
  if (::unshare(CLONE_NEWNS) != 0) return "";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "";
  if (::mount("tarvo-test", "/mnt", "tmpfs", 0, "mode=0755") != 0) return "";
  const std::string inMount = "/mnt/engine-test-dirs";
  return isPrivateDir(inMount) ? inMount : "";
#else
  return "";
#endif
}

const std::string& safeBaseOnce() {
  static const std::string base = safeBase();
  return base;
}

}  // namespace

std::string whyNoSafeDir() {
  if (::geteuid() != 0) return "the walk trusts only root's directories";
#ifndef __linux__
  if (safeBaseOnce().empty()) return "the build tree lies below a directory others can write";
#endif
  return "";
}

std::string makeSafeDir() {
  const std::string& base = safeBaseOnce();
  if (base.empty()) return "";
  std::string tmpl = base + "/t-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

}  // namespace tarvo::testutil
