/*
 * Builds throwaway directories, lists and files for the engine tests. A ScratchDir whose directory
 * could not be made keeps an empty root, which SetUp turns into a failed assertion before it
 * points the engine at paths below that root. Safe directories share one base, chosen once per
 * process.
 */
#include "engine/test_support.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/private_dir.h"

namespace tarvo::testing {

std::string makeList(int count, const std::string& zone) {
  std::string list = "# Lista de prueba\n# Domains: " + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) list += "0.0.0.0 d" + std::to_string(i) + "." + zone + "\n";
  return list;
}

ScratchDir::ScratchDir(bool safe) {
  if (safe) {
    root = makeSafeDir();
    return;
  }
  char tmpl[] = "/tmp/tarvo-engine-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) root = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

namespace {

std::string safeBase() {
  if (::geteuid() != 0) return "";
  const std::string inBuild = TARVO_BUILD_DIR "/engine-test-dirs";
  if (ensurePrivateDir(inBuild)) return inBuild;
  // The build tree lies below a directory others can write (a clone in
  // /tmp, say): give the tests a private tmpfs instead.
  if (::unshare(CLONE_NEWNS) != 0) return "";
  // Mounts in the new namespace may still be shared with the old one; without this the tmpfs would
  // also appear outside the test process.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "";
  if (::mount("tarvo-test", "/mnt", "tmpfs", 0, "mode=0755") != 0) return "";
  const std::string inMount = "/mnt/engine-test-dirs";
  return ensurePrivateDir(inMount) ? inMount : "";
}

}  // namespace

std::string makeSafeDir() {
  // Chosen once, failure included: a second run could mount another tmpfs over /mnt and hide
  // directories already handed out.
  static const std::string base = safeBase();
  if (base.empty()) return "";
  std::string tmpl = base + "/t-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

// The stream closes before chmod, which sets the exact mode whatever the umask or the file's
// earlier mode.
void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st = {};
  return st;
}

// A dangling symbolic link counts as existing, since lstat does not follow it.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void EngineFixture::SetUp() {
  ASSERT_FALSE(dir_.root.empty());
  ASSERT_EQ(::mkdir(dir_.path("data").c_str(), 0755), 0);
  // The callback reads flushError_ at each call, so a test can set it after SetUp; failed flushes
  // are counted too.
  engine_ = Engine{dir_.path("hosts"), dir_.path("data"), [this]() -> Status {
                     ++flushes_;
                     if (!flushError_.empty()) return fail(flushError_);
                     return {};
                   }};
}

}  // namespace tarvo::testing
