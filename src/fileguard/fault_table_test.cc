// Every step of readRegular and atomicWrite failing in turn, through the
// file-system seam: each gives its own "op path: reason" error with the
// system's text, the target keeps its content and mode, no temporary file is
// left and no descriptor stays open. An interrupted read or write is simply
// repeated. Needs no privileges.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileguard/fileguard.h"
#include "fileguard/temp_file.h"
#include "platform/error.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using Call = testutil::FaultyFileSystem::Call;
using testutil::contentOf;
using testutil::modeOf;

// One call failing the first time it is made.
struct Step {
  Call call;
  // The error's "op path" part, {temp} standing for the temporary file and
  // {target} for the target; nullopt: the step's failure is absorbed and the
  // operation succeeds.
  std::optional<std::string> op;
  bool interruptible = false;  // whether EINTR can come from this call
};

const int kErrnos[] = {EIO, ENOSPC, EROFS, EINTR};

std::string errnoName(int err) {
  switch (err) {
    case EIO: return "EIO";
    case ENOSPC: return "ENOSPC";
    case EROFS: return "EROFS";
    case EINTR: return "EINTR";
  }
  return std::to_string(err);
}

// What a step's failure with `err` must give: the error text, or "" for
// success. A read or write interrupted before it moved any data is repeated.
std::string expected(const Step& step, int err, const std::string& temp, const std::string& target) {
  if (!step.op) return "";
  if (err == EINTR && (step.call == Call::read || step.call == Call::write)) return "";
  std::string op = *step.op;
  auto fill = [&](const std::string& mark, const std::string& with) {
    if (auto at = op.find(mark); at != std::string::npos) op.replace(at, mark.size(), with);
  };
  fill("{temp}", temp);
  fill("{target}", target);
  return op + ": " + errnoText(err);
}

class FaultTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.root.empty()); }

  testutil::ScratchDir dir_;
  const std::string target_ = dir_.path("hosts");
  const std::string temp_ = dir_.path(".tarvo-write-7");
};

TEST_F(FaultTableTest, EveryStepOfAtomicWrite) {
  const std::string oldContent = "127.0.0.1 localhost\n";
  const std::string newContent(100000, 'n');
  const Step steps[] = {
      {Call::open, "open {temp}", true},
      {Call::fchmod, "chmod {temp}"},
      {Call::write, "write {temp}", true},
      // A full flush that fails falls back to fsync, which succeeds.
      {Call::fullFsync, std::nullopt},
      {Call::fsync, "sync {temp}"},
      {Call::close, "close {temp}", true},
      {Call::rename, "rename {temp} {target}"},
  };
  for (const Step& step : steps) {
    for (int err : kErrnos) {
      if (err == EINTR && !step.interruptible) continue;
      SCOPED_TRACE(std::string(testutil::nameOf(step.call)) + " " + errnoName(err));
      ASSERT_TRUE(testutil::put(target_, oldContent, 0640));
      testutil::FaultyFileSystem fs;
      fs.failCall(step.call, 1, err);
      // A sync fails only when fsync fails after the full flush did.
      if (step.call == Call::fsync) fs.failCall(Call::fullFsync, 1, ENOTSUP);

      const Status r = atomicWriteWith(fs, target_, newContent, 0644, [] { return 7u; });
      const std::string want = expected(step, err, temp_, target_);
      EXPECT_EQ(r ? "" : r.error().text, want);
      EXPECT_GE(fs.failures(), 1) << "the step was never reached";
      if (want.empty()) {
        EXPECT_TRUE(contentOf(target_) == newContent) << "the target does not hold the new content";
        EXPECT_EQ(modeOf(target_), 0644u);
      } else {
        EXPECT_EQ(contentOf(target_), oldContent);
        EXPECT_EQ(modeOf(target_), 0640u);
      }
      EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{});
      EXPECT_EQ(fs.openDescriptors(), 0u);
    }
  }
}

// Reads and writes that move only part of the data at a time, as the kernel
// may: the loops carry on where they stopped, and a failure part way through
// is still the whole operation's failure.
TEST_F(FaultTableTest, ShortTransfersAndLateFailures) {
  const std::string content(100000, 'x');
  ASSERT_TRUE(testutil::put(target_, "old", 0600));
  {
    testutil::FaultyFileSystem fs;
    fs.limitTransfers(4096);
    ASSERT_TRUE(atomicWrite(fs, target_, content, 0644));
    EXPECT_TRUE(contentOf(target_) == content);
    EXPECT_GE(fs.calls(Call::write), 25);
    const Result<FileContent> r = readRegular(fs, target_, 1 << 20);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->data == content);
    EXPECT_GE(fs.calls(Call::read), 25);
  }
  {
    testutil::FaultyFileSystem fs;
    fs.limitTransfers(4096);
    fs.failCall(Call::write, 10, ENOSPC);
    const Status r = atomicWriteWith(fs, target_, "new" + content, 0644, [] { return 7u; });
    EXPECT_EQ(r ? "" : r.error().text, "write " + temp_ + ": no space left on device");
    EXPECT_TRUE(contentOf(target_) == content);
    EXPECT_TRUE(testutil::tempLeftovers(dir_.root).empty());
  }
  {
    testutil::FaultyFileSystem fs;
    fs.limitTransfers(4096);
    fs.failCall(Call::read, 10, EIO);
    const Result<FileContent> r = readRegular(fs, target_, 1 << 20);
    EXPECT_EQ(r ? "" : r.error().text, "read " + target_ + ": input/output error");
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

// A rename that fails and a cleanup that fails too: the rename's error is
// the result, and the one leftover there can be is the complete temporary
// file, private to its owner.
TEST_F(FaultTableTest, AFailedCleanupLeavesTheCompleteTemporaryFile) {
  ASSERT_TRUE(testutil::put(target_, "old", 0600));
  testutil::FaultyFileSystem fs;
  fs.failCall(Call::rename, 1, EIO);
  fs.failCall(Call::unlink, 1, EIO);
  const Status r = atomicWriteWith(fs, target_, "new", 0644, [] { return 7u; });
  EXPECT_EQ(r ? "" : r.error().text, "rename " + temp_ + " " + target_ + ": input/output error");
  EXPECT_EQ(contentOf(target_), "old");
  EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{temp_});
  EXPECT_EQ(contentOf(temp_), "new");
}

TEST_F(FaultTableTest, EveryStepOfReadRegular) {
  const std::string content(10000, 'c');
  const Step steps[] = {
      {Call::lstat, "lstat {target}"},
      {Call::open, "open {target}", true},
      {Call::read, "read {target}", true},
      // The content is in hand: a failed close changes nothing.
      {Call::close, std::nullopt, true},
  };
  ASSERT_TRUE(testutil::put(target_, content, 0640));
  for (const Step& step : steps) {
    for (int err : kErrnos) {
      if (err == EINTR && !step.interruptible) continue;
      SCOPED_TRACE(std::string(testutil::nameOf(step.call)) + " " + errnoName(err));
      testutil::FaultyFileSystem fs;
      fs.failCall(step.call, 1, err);
      const Result<FileContent> r = readRegular(fs, target_, 1 << 20);
      EXPECT_EQ(fs.failures(), 1);
      const std::string want = expected(step, err, temp_, target_);
      EXPECT_EQ(r ? "" : r.error().text, want);
      if (want.empty() && r) {
        EXPECT_TRUE(r->data == content);
        EXPECT_EQ(r->mode, 0640u);
      }
      EXPECT_EQ(fs.openDescriptors(), 0u);
    }
  }
  EXPECT_EQ(contentOf(target_), content);
  EXPECT_EQ(modeOf(target_), 0640u);
}

}  // namespace
}  // namespace tarvo
