// Every step of readRegular and atomicWrite failing in turn, through the
// file-system seam: each gives its own "op path: reason" error with the
// system's text, the target keeps its content and mode, no temporary file is
// left and no descriptor stays open. An interrupted read or write is simply
// repeated. Another program acting at a chosen moment is a hook of the seam.
// Needs no privileges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileguard/fileguard.h"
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
      // A full flush that fails for any reason but lack of support fails.
      {Call::fullFsync, "sync {temp}"},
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

      const Status r = atomicWrite(fs, target_, newContent, 0644, [] { return 7u; });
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
    EXPECT_TRUE(std::string_view(r->data) == content);
    EXPECT_GE(fs.calls(Call::read), 25);
  }
  {
    testutil::FaultyFileSystem fs;
    fs.limitTransfers(4096);
    fs.failCall(Call::write, 10, ENOSPC);
    const Status r = atomicWrite(fs, target_, "new" + content, 0644, [] { return 7u; });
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
  const Status r = atomicWrite(fs, target_, "new", 0644, [] { return 7u; });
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
      {Call::fstat, "fstat {target}"},
      {Call::read, "read {target}", true},
      // The content is in hand: a failed close, when the file is let go,
      // changes nothing.
      {Call::close, std::nullopt, true},
  };
  ASSERT_TRUE(testutil::put(target_, content, 0640));
  for (const Step& step : steps) {
    for (int err : kErrnos) {
      if (err == EINTR && !step.interruptible) continue;
      SCOPED_TRACE(std::string(testutil::nameOf(step.call)) + " " + errnoName(err));
      testutil::FaultyFileSystem fs;
      fs.failCall(step.call, 1, err);
      const std::string want = expected(step, err, temp_, target_);
      {
        const Result<FileContent> r = readRegular(fs, target_, 1 << 20);
        EXPECT_EQ(r ? "" : r.error().text, want);
        if (want.empty() && r) {
          EXPECT_TRUE(std::string_view(r->data) == content);
          EXPECT_EQ(r->file.identity().mode & 0777, 0640u);
        }
      }
      EXPECT_EQ(fs.failures(), 1);
      EXPECT_EQ(fs.openDescriptors(), 0u);
    }
  }
  EXPECT_EQ(contentOf(target_), content);
  EXPECT_EQ(modeOf(target_), 0640u);
}

// After the data: the full flush, which falls back to fsync only where the
// file system has none, and the same sync of the directory after the rename,
// where a file system that cannot sync a directory is no failure. A failure
// after the rename is reported, with the target already new.
TEST_F(FaultTableTest, FlushesAndTheDirectorySync) {
  const struct {
    const char* name;
    Call call;
    int nth;
    int err;
    std::string error;
  } cases[] = {
      {"full flush unsupported (ENOTSUP)", Call::fullFsync, 1, ENOTSUP, ""},
      {"full flush unsupported (ENOTTY)", Call::fullFsync, 1, ENOTTY, ""},
      {"full flush unsupported (EINVAL)", Call::fullFsync, 1, EINVAL, ""},
      {"directory's full flush fails", Call::fullFsync, 2, EIO, "sync " + dir_.root + ": input/output error"},
      {"directory sync unsupported (EINVAL)", Call::fsync, 2, EINVAL, ""},
      {"directory sync unsupported (ENOTSUP)", Call::fsync, 2, ENOTSUP, ""},
      {"directory sync fails", Call::fsync, 2, EIO, "sync " + dir_.root + ": input/output error"},
      {"directory cannot be opened", Call::open, 2, EACCES, "open " + dir_.root + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testutil::put(target_, "old", 0640));
    testutil::FaultyFileSystem fs;
    fs.failCall(c.call, c.nth, c.err);
    const Status r = atomicWrite(fs, target_, "new", 0644, [] { return 7u; });
    EXPECT_EQ(r ? "" : r.error().text, c.error);
    EXPECT_EQ(fs.failures(), 1);
    // The file, then its directory (unless that could not be opened), each
    // with the full flush first.
    EXPECT_EQ(fs.calls(Call::fullFsync), c.call == Call::open ? 1 : 2);
    EXPECT_EQ(contentOf(target_), "new");
    EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{});
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

// An entry swapped after readRegular examined it is never read: the open
// neither follows a link nor waits on a FIFO, and what it opened must be the
// file examined. The path is then examined again, and the new entry judged
// as the first was: a link or a FIFO is refused, a regular file renamed over
// the path (as a writer replaces it) is read.
TEST_F(FaultTableTest, AnEntrySwappedAfterItWasExaminedIsExaminedAgain) {
  const std::string other = dir_.path("other");
  const std::string refused = "archivo no regular o demasiado grande: " + target_;
  const struct {
    const char* name;
    std::function<void()> swap;
    std::string want;
  } swaps[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(target_.c_str(), 0644), 0); }, refused},
      {"a link to a regular file", [&] { ASSERT_EQ(::symlink(other.c_str(), target_.c_str()), 0); }, refused},
      {"a regular file renamed over it", [&] { ASSERT_EQ(::rename(other.c_str(), target_.c_str()), 0); },
       "read 10.0.0.1 other\n"},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(testutil::put(target_, "127.0.0.1 localhost\n", 0644));
    ASSERT_TRUE(testutil::put(other, "10.0.0.1 other\n", 0644));
    testutil::FaultyFileSystem fs;
    fs.beforeCall(Call::open, 1, [&] {
      ::unlink(target_.c_str());
      s.swap();
    });
    {
      const Result<FileContent> r = readRegular(fs, target_, 1 << 20);
      EXPECT_EQ(r ? "read " + std::string(r->data) : r.error().text, s.want);
      // The file read stays open until the content goes.
      EXPECT_EQ(fs.openDescriptors(), r ? 1u : 0u);
    }
    EXPECT_EQ(fs.calls(Call::lstat), 2);
    EXPECT_EQ(fs.openDescriptors(), 0u);
    ::unlink(target_.c_str());
    ::unlink(other.c_str());
  }
}

}  // namespace
}  // namespace tarvo
