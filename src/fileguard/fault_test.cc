// atomicWrite when the real world goes wrong: a full file system, a
// read-only one, and a process that dies part way. Whatever happens, the
// target holds its whole old content or its whole new content, and at most
// one temporary file is left behind, only by a process that died. (Each
// failing call on its own is injected through the file-system seam in
// fault_table_test.cc; this is the kernel's side of it.)
//
// The file-system cases mount a small tmpfs, which needs root on Linux; they
// run in a child process with its own mount namespace, so nothing outside it
// sees the mount, and the child reports its findings through a pipe.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileguard/fileguard.h"
#include "platform/file_system.h"
#include "testutil/child.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using testutil::contentOf;
using testutil::Findings;
using testutil::inChild;
using testutil::modeOf;
using testutil::put;
using testutil::tempLeftovers;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Whether this test can mount a tmpfs of its own: root on Linux.
  static bool canMountTmpfs() {
#ifdef __linux__
    return ::geteuid() == 0;
#else
    return false;
#endif
  }

  // Mounts a tmpfs of `options` on the test directory (inside the child).
  void mountTmpfs(Findings& f, const std::string& options) const {
#ifdef __linux__
    f.expect(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0,
             "mount tmpfs: " + std::string(std::strerror(errno)));
#else
    f.expect(false, "tmpfs mounts are Linux only: " + options);
#endif
  }

  Status atomicWrite(const std::string& path, std::string_view data, unsigned mode) const {
    return tarvo::atomicWrite(realFileSystem(), path, data, mode);
  }

  testutil::ScratchDir scratch_;
  const std::string dir_ = scratch_.root;
  const std::string target_ = scratch_.path("hosts");
};

std::uint64_t usedBlocks(const std::string& dir) {
  struct statvfs s;
  return ::statvfs(dir.c_str(), &s) == 0 ? s.f_blocks - s.f_bfree : ~0ull;
}

// No room for the data, or no inode for the temporary file: the step that
// hits the wall gives the system error, the target keeps its content and
// mode, and the space the temporary file took is given back.
TEST_F(FaultTest, FullFileSystemLeavesTheTargetWholeAndNoTemporaryFile) {
  if (!canMountTmpfs()) GTEST_SKIP() << "mounting a tmpfs needs root on Linux";
  struct Case {
    const char* name;
    const char* options;
    std::size_t bytes;
    const char* word;
    bool roomForASmallFile;
  };
  const Case cases[] = {
      {"no space for the data", "size=64k,mode=0755", 1 << 20, "write", true},
      {"no inode for the temporary file", "size=1m,nr_inodes=2,mode=0755", 100, "open", false},
  };
  const std::string old(1000, 'o');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string findings = inChild(true, [&](Findings& f) {
      mountTmpfs(f, c.options);
      f.expect(put(target_, old, 0640), "could not create the target");
      const std::uint64_t usedBefore = usedBlocks(dir_);
      Status r = atomicWrite(target_, std::string(c.bytes, 'n'), 0644);
      f.expect(!r, "the write succeeded");
      if (!r) {
        const std::string& text = r.error().text;
        f.expect(text.starts_with(std::string(c.word) + " " + dir_ + "/.tarvo-write-") &&
                     text.ends_with(": no space left on device"),
                 "error text: " + text);
      }
      f.expect(contentOf(target_) == old, "the target changed");
      f.expect(modeOf(target_) == 0640, "the target's mode changed");
      f.expect(tempLeftovers(dir_).empty(), "a temporary file was left");
      f.expect(usedBlocks(dir_) == usedBefore, "the temporary file's space was not given back");
      // Nothing of the failed write stays in the way of one that fits.
      if (c.roomForASmallFile)
        f.expect(static_cast<bool>(atomicWrite(target_, "new", 0644)) && contentOf(target_) == "new",
                 "a small write after the failure did not succeed");
    });
    EXPECT_EQ(findings, "");
  }
}

TEST_F(FaultTest, ReadOnlyFileSystemFailsTheOpenAndChangesNothing) {
  if (!canMountTmpfs()) GTEST_SKIP() << "mounting a tmpfs needs root on Linux";
  std::string findings = inChild(true, [&](Findings& f) {
    mountTmpfs(f, "size=64k,mode=0755");
    f.expect(put(target_, "old", 0644), "could not create the target");
#ifdef __linux__
    f.expect(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
             "remount read-only: " + std::string(std::strerror(errno)));
#endif
    Status r = atomicWrite(target_, "new", 0644);
    f.expect(!r, "the write succeeded");
    if (!r) {
      const std::string& text = r.error().text;
      f.expect(text.starts_with("open " + dir_ + "/.tarvo-write-") && text.ends_with(": read-only file system"),
               "error text: " + text);
    }
    f.expect(contentOf(target_) == "old", "the target changed");
    f.expect(tempLeftovers(dir_).empty(), "a temporary file was left");
  });
  EXPECT_EQ(findings, "");
}

// Killed while writing the temporary file: a write past the file-size limit
// raises SIGXFSZ, whose default action ends the process there and then.
TEST_F(FaultTest, ProcessKilledWhileWritingLeavesTheOldTargetAndOnePartialTemporaryFile) {
  ASSERT_TRUE(put(target_, "old content\n", 0644));
  const std::string data(1 << 20, 'n');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit = {65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)atomicWrite(target_, data, 0644);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

  EXPECT_EQ(contentOf(target_), "old content\n");
  const std::vector<std::string> left = tempLeftovers(dir_);
  ASSERT_EQ(left.size(), 1u);
  const std::string partial = contentOf(left[0]);
  EXPECT_EQ(partial.size(), 65536u);
  EXPECT_EQ(partial, data.substr(0, partial.size()));
}

// TERM, INT or HUP arriving while the temporary file is written: held until
// the rename is done, then the default action ends the process. The target is
// whole and new, and nothing is left behind.
TEST_F(FaultTest, ATerminationSignalDuringTheWriteWaitsForTheRename) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_TRUE(put(target_, "old content\n", 0644));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(sig, SIG_DFL);
      testutil::FaultyFileSystem fs;
      fs.beforeCall(testutil::FaultyFileSystem::Call::write, 1, [sig] { ::raise(sig); });
      (void)tarvo::atomicWrite(fs, target_, "new content\n", 0644);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ(contentOf(target_), "new content\n");
    EXPECT_EQ(tempLeftovers(dir_), std::vector<std::string>{});
  }
}

#if defined(__linux__) && defined(__x86_64__)
bool isRename(long call) { return call == SYS_rename || call == SYS_renameat || call == SYS_renameat2; }

// Killed after the temporary file is complete and flushed, right as it is
// renamed: the child runs under ptrace and is killed when it enters the
// rename system call, before the kernel carries it out.
TEST_F(FaultTest, ProcessKilledAtTheRenameLeavesTheOldTargetAndTheCompleteTemporaryFile) {
  ASSERT_TRUE(put(target_, "old content\n", 0640));
  const std::string data(100000, 'n');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    (void)atomicWrite(target_, data, 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "ptrace unavailable: status " << status;
  ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  bool killedAtRename = false;
  bool entering = true;  // syscall stops alternate between entry and exit
  for (;;) {
    ASSERT_EQ(::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      struct user_regs_struct regs;
      ASSERT_EQ(::ptrace(PTRACE_GETREGS, pid, nullptr, &regs), 0);
      if (entering && isRename(static_cast<long>(regs.orig_rax))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        killedAtRename = true;
        break;
      }
      entering = !entering;
    }
  }
  ASSERT_TRUE(killedAtRename) << "the child never reached the rename";

  EXPECT_EQ(contentOf(target_), "old content\n");
  EXPECT_EQ(modeOf(target_), 0640u);
  const std::vector<std::string> left = tempLeftovers(dir_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(contentOf(left[0]), data);
  EXPECT_EQ(modeOf(left[0]), 0600u);
}
#endif

// Killed at arbitrary moments of a large write: each time the target is the
// whole old or the whole new content; a temporary file is left only when the
// process died before the rename.
TEST_F(FaultTest, ProcessKilledAtAnyMomentLeavesTheTargetWhole) {
  const std::string oldData(1 << 20, 'o');
  const std::string newData(1 << 20, 'n');
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& t : tempLeftovers(dir_)) ::unlink(t.c_str());
    ASSERT_TRUE(put(target_, oldData, 0644));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "g", 1);
      (void)atomicWrite(target_, newData, 0644);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(round * round * 400));  // from at once to well after the end
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    const std::string now = contentOf(target_);
    const std::vector<std::string> left = tempLeftovers(dir_);
    ASSERT_TRUE(now == oldData || now == newData) << "target holds " << now.size() << " mixed bytes";
    if (now == oldData) {
      ++sawOld;
      EXPECT_LE(left.size(), 1u);
    } else {
      ++sawNew;
      EXPECT_TRUE(left.empty());
    }
  }
  // Which outcomes occur depends on the machine's speed; both are fine.
  RecordProperty("old", sawOld);
  RecordProperty("new", sawNew);
}

// A reader that opens the path while a writer replaces it again and again
// sees one whole version every time, never a mix or a truncated file.
TEST_F(FaultTest, ReadersSeeOneWholeVersionWhileTheFileIsReplaced) {
  const std::string a(256 << 10, 'a');
  const std::string b(300 << 10, 'b');
  ASSERT_TRUE(put(target_, a, 0644));
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 200; ++i)
      if (!atomicWrite(target_, i % 2 ? a : b, 0644)) ::_exit(1);
    ::_exit(0);
  }
  int reads = 0, bad = 0;
  for (;;) {
    const std::string seen = contentOf(target_);
    ++reads;
    if (seen != a && seen != b) ++bad;
    int status;
    if (::waitpid(writer, &status, WNOHANG) == writer) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_TRUE(tempLeftovers(dir_).empty());
}

// The guarded read examines the path while a writer renames new files over
// it: the entry it finds is always one whole version, never refused for a
// link count that the rename was just taking away.
TEST_F(FaultTest, GuardedReadsSucceedWhileTheFileIsReplaced) {
  ASSERT_TRUE(put(target_, "old\n", 0644));
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 1500; ++i)
      if (!atomicWrite(target_, i % 2 ? "old\n" : "new\n", 0644)) ::_exit(1);
    ::_exit(0);
  }
  int reads = 0;
  std::string firstError;
  for (;;) {
    Result<FileContent> r = readRegular(realFileSystem(), target_, 4096);
    ++reads;
    if (!r && firstError.empty()) firstError = r.error().text;
    if (r) {
      EXPECT_TRUE(r->data == "old\n" || r->data == "new\n") << r->data;
    }
    int status;
    if (::waitpid(writer, &status, WNOHANG) == writer) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
  }
  EXPECT_EQ(firstError, "") << "after " << reads << " reads";
}

}  // namespace
}  // namespace tarvo
