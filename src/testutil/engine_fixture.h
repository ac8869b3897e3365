// Test helpers for the engine and its callers: valid lists, directories the
// data directory's walk trusts, and a fixture with a hosts file path, a data
// directory and a counting flush.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "platform/error.h"
#include "testutil/error_text.h"
#include "testutil/files.h"
#include "testutil/lists.h"

namespace tarvo::testutil {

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

// A hosts file path and a data directory in a scratch directory, and a flush
// that counts its calls and fails with flushError_ when that is set.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string hosts() const { return contentOf(engine_.hostsPath); }
  std::string data(std::string_view name) const { return engine_.dataFile(name); }

  ScratchDir dir_;
  Engine engine_;
  int flushes_ = 0;
  std::string flushError_;
};

}  // namespace tarvo::testutil
