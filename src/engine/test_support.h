// Shared pieces of the engine tests: scratch directories, small files and
// valid lists.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/engine.h"

namespace tarvo::testing {

// A valid list of `count` domains named d<i>.<zone>, with its count line.
std::string makeList(int count, const std::string& zone = "ads.example");

// A fresh empty directory, removed by the destructor. An ordinary one lies
// under /tmp; a safe one is made by makeSafeDir and is empty (root is "")
// when the tests do not run as root.
struct ScratchDir {
  explicit ScratchDir(bool safe = false);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return root + "/" + name; }
  std::string root;
};

// A fresh directory inside which ensurePrivateDir can succeed: every
// ancestor is a root-owned directory closed to group and others. It lies
// under the build tree when that is safe, else in a tmpfs mounted in a
// private mount namespace of this test process. Empty when not root.
std::string makeSafeDir();

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFile(const std::string& path);
struct stat statOf(const std::string& path);  // lstat; st_ino 0 when missing
bool exists(const std::string& path);

// A hosts file path and a data directory in a scratch directory, and a flush
// that counts its calls and fails with flushError_ when that is set.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string hosts() const { return readFile(engine_.hostsPath); }
  std::string data(std::string_view name) const { return engine_.dataFile(name); }
  static std::string errorText(const Status& s) { return s ? "" : s.error().text; }

  ScratchDir dir_;
  Engine engine_;
  int flushes_ = 0;
  std::string flushError_;
};

}  // namespace tarvo::testing
