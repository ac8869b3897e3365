#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/lock.h"
#include "testutil/engine_fixture.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using testutil::ScratchDir;
using testutil::statOf;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testutil::whyNoSafeDir(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(dir_.root.empty());
    engine_ = Engine{dir_.path("hosts"), dir_.path("support/Data"), nullptr};
  }
  std::string lockPath() const { return engine_.dataFile(kLockName); }
  // Takes and releases the lock, which creates the directory and .lock.
  bool lockOnce() const { return lock(engine_).has_value(); }

  ScratchDir dir_{testutil::makeSafeDir()};
  Engine engine_;
};

TEST_F(LockTest, CreatesTheDirectoryAndAnEmptyPrivateLockFile) {
  const mode_t old = ::umask(0);
  const bool locked = lockOnce();
  ::umask(old);
  ASSERT_TRUE(locked);
  const struct stat st = statOf(lockPath());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(statOf(dir_.path("support/Data")).st_mode & 07777, 0755u);
}

// An existing .lock is never truncated; a mode that would let anyone else
// open it (and hold a lock on it for ever) is narrowed to 600.
TEST_F(LockTest, AnExistingLockFileKeepsItsContentAndOnlyRootMayOpenIt) {
  const struct {
    unsigned mode, after;
  } cases[] = {{0644, 0600}, {0604, 0600}, {04640, 0600}, {0400, 0400}, {0600, 0600}};
  ASSERT_TRUE(lockOnce());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(testutil::put(lockPath(), "contenido", c.mode));
    ASSERT_TRUE(lockOnce());
    EXPECT_EQ(testutil::contentOf(lockPath()), "contenido");
    EXPECT_EQ(statOf(lockPath()).st_mode & 07777, c.after);
  }
}

TEST_F(LockTest, ASymlinkedLockFileIsRefusedWithTheBareSystemText) {
  ASSERT_TRUE(lockOnce());
  ::unlink(lockPath().c_str());
  ASSERT_EQ(::symlink(dir_.path("target").c_str(), lockPath().c_str()), 0);
  Result<Lock> held = lock(engine_);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text, "too many levels of symbolic links");
  EXPECT_TRUE(S_ISLNK(statOf(lockPath()).st_mode));
  EXPECT_FALSE(testutil::exists(dir_.path("target")));
}

TEST_F(LockTest, UnsafeDirectoryFailsBeforeAnythingIsOpened) {
  ASSERT_TRUE(lockOnce());
  ::unlink(lockPath().c_str());
  ASSERT_EQ(::chmod(dir_.path("support").c_str(), 0777), 0);
  Result<Lock> held = lock(engine_);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text, "directorio escribible por terceros: " + dir_.path("support"));
  EXPECT_FALSE(testutil::exists(lockPath()));
}

// The open and the lock give the system's text alone, the narrowing and the
// look at the path again name their call and file, and none leaves a
// descriptor open. An interrupted wait for the lock is resumed; a lock file
// gone by the time the lock is held is taken again.
TEST_F(LockTest, FailedStepsOfTheLockLeaveNothingOpen) {
  using Call = testutil::FaultyFileSystem::Call;
  ASSERT_TRUE(lockOnce());
  // The last lstat of a lock is the look at the lock file's path.
  testutil::FaultyFileSystem counting;
  Engine probe = engine_;
  probe.fs = &counting;
  ASSERT_TRUE(lock(probe));
  const int lastLstat = counting.calls(Call::lstat);

  const struct {
    Call call;
    int nth;
    int err;
    std::string error;  // "" for success
    bool again = false;  // the lock is taken again, from the walk
  } cases[] = {
      {Call::open, 1, EACCES, "permission denied"},
      {Call::fstat, 1, EIO, "input/output error"},
      {Call::fchmod, 1, EPERM, "chmod " + lockPath() + ": operation not permitted"},
      {Call::flock, 1, ENOLCK, "no locks available"},
      {Call::flock, 1, EINTR, ""},
      {Call::lstat, lastLstat, EACCES, "lstat " + lockPath() + ": permission denied"},
      {Call::lstat, lastLstat, ENOENT, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testutil::nameOf(c.call) + std::string(" ") + std::to_string(c.err));
    ASSERT_EQ(::chmod(lockPath().c_str(), 0644), 0);  // so that it is narrowed
    testutil::FaultyFileSystem fs;
    fs.failCall(c.call, c.nth, c.err);
    Engine engine = engine_;
    engine.fs = &fs;
    {
      Result<Lock> held = lock(engine);
      EXPECT_EQ(held ? "" : held.error().text, c.error);
      EXPECT_EQ(fs.failures(), 1);
      EXPECT_EQ(fs.calls(Call::lstat) > lastLstat, c.again);
    }
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

// A process that holds the lock until told to release it: 'u' destroys the
// Lock and keeps the process alive until `command` is closed, 'x' exits
// without releasing it.
struct Holder {
  pid_t pid = -1;
  int command = -1;
};

Holder startHolder(const Engine& engine) {
  int ready[2], command[2];
  if (::pipe(ready) != 0 || ::pipe(command) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(command[1]);
    std::optional<Result<Lock>> held(lock(engine));
    char c = *held ? 'l' : 'e';
    (void)!::write(ready[1], &c, 1);
    if (::read(command[0], &c, 1) == 1 && c == 'u' && *held) {
      held.reset();
      // Stay alive until the test is done, so only the release freed it.
      (void)!::read(command[0], &c, 1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(command[0]);
  char c = 0;
  const bool locked = ::read(ready[0], &c, 1) == 1 && c == 'l';
  ::close(ready[0]);
  if (!locked) return {};
  return {pid, command[1]};
}

// A process that reports on a pipe once it has taken the lock.
pid_t startWaiter(const Engine& engine, int& gotLock) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    Result<Lock> held = lock(engine);
    char c = held ? 'l' : 'e';
    (void)!::write(fds[1], &c, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  gotLock = fds[0];
  return pid;
}

bool readableWithin(int fd, int ms) {
  struct pollfd p {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A holder of the lock and a run that waits behind it.
struct Queue {
  Holder holder;
  pid_t waiter = -1;
  int gotLock = -1;
};

Queue queueBehindAHolder(const Engine& engine) {
  Queue q;
  q.holder = startHolder(engine);
  if (q.holder.pid > 0) q.waiter = startWaiter(engine, q.gotLock);
  return q;
}

void release(const Queue& q, char how) { EXPECT_EQ(::write(q.holder.command, &how, 1), 1); }

// Blocks until the waiter has the lock, then ends both processes.
void expectTheWaiterGetsTheLock(Queue& q) {
  char c = 0;
  EXPECT_EQ(::read(q.gotLock, &c, 1), 1);
  EXPECT_EQ(c, 'l');
  ::close(q.gotLock);
  ::close(q.holder.command);
  ::waitpid(q.holder.pid, nullptr, 0);
  ::waitpid(q.waiter, nullptr, 0);
}

void expectWaiterBlockedUntilRelease(const Engine& engine, char how) {
  Queue q = queueBehindAHolder(engine);
  ASSERT_GT(q.waiter, 0);
  EXPECT_FALSE(readableWithin(q.gotLock, 300)) << "the second run did not wait";
  release(q, how);
  expectTheWaiterGetsTheLock(q);
}

TEST_F(LockTest, ASecondRunWaitsUntilTheFirstUnlocks) { expectWaiterBlockedUntilRelease(engine_, 'u'); }

TEST_F(LockTest, ASecondRunWaitsUntilTheFirstExitsWithoutUnlocking) {
  expectWaiterBlockedUntilRelease(engine_, 'x');
}

// The holder deletes the data directory, .lock with it, as uninstall does,
// and a third run takes the lock on the new .lock before the holder lets go.
// The run that waited on the deleted file must then wait for the third one,
// not go in beside it.
TEST_F(LockTest, ARunThatWaitedOnADeletedLockFileTakesTheNewOne) {
  Queue q = queueBehindAHolder(engine_);
  ASSERT_GT(q.waiter, 0);
  EXPECT_FALSE(readableWithin(q.gotLock, 300)) << "the second run did not wait";

  ASSERT_EQ(::unlink(lockPath().c_str()), 0);
  ASSERT_EQ(::rmdir(engine_.dataDir.c_str()), 0);
  std::optional<Result<Lock>> third(lock(engine_));
  ASSERT_TRUE(*third);
  release(q, 'u');
  EXPECT_FALSE(readableWithin(q.gotLock, 300)) << "two runs hold the lock at once";

  third.reset();
  expectTheWaiterGetsTheLock(q);
}

// The lock is released exactly when the last Lock that held it goes away:
// moving it hands the descriptor over, and the moved-from object releases
// nothing.
TEST_F(LockTest, DestroyingTheLockReleasesAndClosesTheDescriptor) {
  testutil::FaultyFileSystem fs;  // counts the descriptors left open
  Engine engine = engine_;
  engine.fs = &fs;
  std::optional<Result<Lock>> held(lock(engine));
  ASSERT_TRUE(*held);
  EXPECT_EQ(fs.openDescriptors(), 1u);
  const int other = ::open(lockPath().c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);

  {
    Lock moved = std::move(**held);
    held.reset();
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the moved-from lock released it";
    EXPECT_EQ(fs.openDescriptors(), 1u);
  }
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(fs.openDescriptors(), 0u);
  ::close(other);
}

}  // namespace
}  // namespace tarvo
