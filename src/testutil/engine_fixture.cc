#include "testutil/engine_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cstdlib>

#include "engine/private_dir.h"
#include "platform/file_system.h"

namespace tarvo::testutil {

void EngineFixture::SetUp() {
  ASSERT_FALSE(dir_.root.empty());
  ASSERT_EQ(::mkdir(dir_.path("data").c_str(), 0755), 0);
  engine_ = Engine{dir_.path("hosts"), dir_.path("data"), [this]() -> Status {
                     ++flushes_;
                     if (!flushError_.empty()) return fail(flushError_);
                     return {};
                   }};
}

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
