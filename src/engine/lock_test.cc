#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/test_support.h"

namespace tarvo {
namespace {

using testing::ScratchDir;
using testing::statOf;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the walk trusts only root's directories";
    ASSERT_FALSE(dir_.root.empty());
    engine_ = Engine{dir_.path("hosts"), dir_.path("support/Data"), nullptr};
  }
  std::string lockPath() const { return engine_.dataFile(kLockName); }
  // Takes and releases the lock, which creates the directory and .lock.
  bool lockOnce() const {
    Result<Unlock> unlock = engine_.lock();
    if (unlock) (*unlock)();
    return unlock.has_value();
  }

  ScratchDir dir_{true};
  Engine engine_;
};

TEST_F(LockTest, CreatesTheDirectoryAndAnEmptyPrivateLockFile) {
  const mode_t old = ::umask(0);
  Result<Unlock> unlock = engine_.lock();
  ::umask(old);
  ASSERT_TRUE(unlock) << unlock.error().text;
  (*unlock)();
  const struct stat st = statOf(lockPath());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(statOf(dir_.path("support/Data")).st_mode & 07777, 0755u);
}

TEST_F(LockTest, AnExistingLockFileIsUsedAsFound) {
  ASSERT_TRUE(lockOnce());
  testing::writeFile(lockPath(), "contenido", 0640);
  Result<Unlock> unlock = engine_.lock();
  ASSERT_TRUE(unlock);
  (*unlock)();
  EXPECT_EQ(testing::readFile(lockPath()), "contenido");
  EXPECT_EQ(statOf(lockPath()).st_mode & 07777, 0640u);
}

TEST_F(LockTest, ASymlinkedLockFileIsRefusedWithTheBareSystemText) {
  ASSERT_TRUE(lockOnce());
  ::unlink(lockPath().c_str());
  ASSERT_EQ(::symlink(dir_.path("target").c_str(), lockPath().c_str()), 0);
  Result<Unlock> unlock = engine_.lock();
  ASSERT_FALSE(unlock);
  EXPECT_EQ(unlock.error().text, "too many levels of symbolic links");
  EXPECT_TRUE(S_ISLNK(statOf(lockPath()).st_mode));
  EXPECT_FALSE(testing::exists(dir_.path("target")));
}

TEST_F(LockTest, UnsafeDirectoryFailsBeforeAnythingIsOpened) {
  ASSERT_TRUE(lockOnce());
  ::unlink(lockPath().c_str());
  ASSERT_EQ(::chmod(dir_.path("support").c_str(), 0777), 0);
  Result<Unlock> unlock = engine_.lock();
  ASSERT_FALSE(unlock);
  EXPECT_EQ(unlock.error().text, "directorio escribible por terceros: " + dir_.path("support"));
  EXPECT_FALSE(testing::exists(lockPath()));
}

// A process that holds the lock until told to release it: 'u' calls the
// unlock operation and keeps the process alive until `command` is closed,
// 'x' exits without unlocking.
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
    Result<Unlock> unlock = engine.lock();
    char c = unlock ? 'l' : 'e';
    (void)!::write(ready[1], &c, 1);
    if (::read(command[0], &c, 1) == 1 && c == 'u' && unlock) {
      (*unlock)();
      // Stay alive until the test is done, so only the unlock released it.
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
    Result<Unlock> unlock = engine.lock();
    char c = unlock ? 'l' : 'e';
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

void expectWaiterBlockedUntilRelease(const Engine& engine, char release) {
  Holder holder = startHolder(engine);
  ASSERT_GT(holder.pid, 0);
  int gotLock = -1;
  const pid_t waiter = startWaiter(engine, gotLock);
  ASSERT_GT(waiter, 0);
  EXPECT_FALSE(readableWithin(gotLock, 300)) << "the second run did not wait";

  ASSERT_EQ(::write(holder.command, &release, 1), 1);
  char c = 0;
  ASSERT_EQ(::read(gotLock, &c, 1), 1);  // blocks until the waiter has the lock
  EXPECT_EQ(c, 'l');
  ::close(gotLock);
  ::close(holder.command);
  ::waitpid(holder.pid, nullptr, 0);
  ::waitpid(waiter, nullptr, 0);
}

TEST_F(LockTest, ASecondRunWaitsUntilTheFirstUnlocks) { expectWaiterBlockedUntilRelease(engine_, 'u'); }

TEST_F(LockTest, ASecondRunWaitsUntilTheFirstExitsWithoutUnlocking) {
  expectWaiterBlockedUntilRelease(engine_, 'x');
}

TEST_F(LockTest, UnlockReleasesAndClosesTheDescriptor) {
  Result<Unlock> unlock = engine_.lock();
  ASSERT_TRUE(unlock);
  const int other = ::open(lockPath().c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  (*unlock)();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(::fcntl(unlock->fd, F_GETFD), -1);
  ::close(other);
}

}  // namespace
}  // namespace tarvo
