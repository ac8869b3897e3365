#include "fileguard/fileguard.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fileguard/temp_file.h"
#include "platform/file_system.h"
#include "testutil/child.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using ::testing::MatchesRegex;
using testutil::contentOf;
using testutil::modeOf;
using testutil::wholeContent;

class FileguardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.root.empty()); }

  std::string path(const std::string& name) const { return dir_.path(name); }
  void put(const std::string& name, const std::string& content, unsigned mode = 0644) {
    ASSERT_TRUE(testutil::put(path(name), content, mode));
  }
  std::vector<std::string> tempLeftovers() const { return testutil::tempLeftovers(dir_.root); }

  Result<FileContent> readRegular(const std::string& p, std::int64_t limit) {
    return tarvo::readRegular(fs_, p, limit);
  }
  Status atomicWrite(const std::string& p, std::string_view data, unsigned mode) {
    return tarvo::atomicWrite(fs_, p, data, mode);
  }

  testutil::ScratchDir dir_;
  FileSystem& fs_ = realFileSystem();
};

// --- readRegular -----------------------------------------------------------

TEST_F(FileguardTest, ReadsContentAndPermissionBits) {
  put("f", "hello\n", 0640);
  auto r = readRegular(path("f"), 100);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->data, "hello\n");
  EXPECT_EQ(r->identity.mode, S_IFREG | 0640u);

  put("empty", "", 0600);
  r = readRegular(path("empty"), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "");
}

// Every size around the string's short form and its first growth: libstdc++
// 12 gives a string grown by resize_and_overwrite to 16-30 bytes the length
// 30, which the read must not take for content.
TEST_F(FileguardTest, ReadsEverySmallSizeWhole) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string content;
    for (std::size_t i = 0; i < n; ++i) content += static_cast<char>('a' + i % 26);
    put("f", content);
    auto r = readRegular(path("f"), 100);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(std::string(r->data), content) << n;
  }
}

TEST_F(FileguardTest, LimitIsInclusive) {
  put("f", std::string(4096, 'x'));
  EXPECT_TRUE(readRegular(path("f"), 4096));
  auto r = readRegular(path("f"), 4095);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "archivo no regular o demasiado grande: " + path("f"));
}

TEST_F(FileguardTest, RefusesEveryEntryThatIsNotASinglyLinkedRegularFile) {
  put("target", "x");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);  // must not hang
  put("linked", "x");
  ASSERT_EQ(::link(path("linked").c_str(), path("linked2").c_str()), 0);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {path("missing"), "lstat " + path("missing") + ": no such file or directory"},
      {path("target/sub"), "lstat " + path("target/sub") + ": not a directory"},
      {path("link"), "archivo no regular o demasiado grande: " + path("link")},
      {path("dangling"), "archivo no regular o demasiado grande: " + path("dangling")},
      {path("dir"), "archivo no regular o demasiado grande: " + path("dir")},
      {path("fifo"), "archivo no regular o demasiado grande: " + path("fifo")},
      {"/dev/null", "archivo no regular o demasiado grande: /dev/null"},
      {path("linked"), "archivo con enlaces adicionales: " + path("linked")},
  };
  for (const Case& c : cases) {
    auto r = readRegular(c.path, 1 << 20);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(FileguardTest, ContentBeyondTheReportedSizeIsBoundedByTheLimit) {
#ifndef __linux__
  GTEST_SKIP() << "needs /proc";
#endif
  // Files under /proc report a size of 0 but hold more: the same as a file
  // that grew between the status check and the read.
  auto r = readRegular("/proc/self/status", 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "archivo demasiado grande");

  r = readRegular("/proc/self/status", 1 << 20);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(r->data, ::testing::HasSubstr("Pid:"));
}

TEST_F(FileguardTest, UnreadableFileGivesTheOpenError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  put("secret", "x", 0600);
  ASSERT_EQ(::chmod(dir_.root.c_str(), 0755), 0);
  EXPECT_EQ(testutil::inChildAsNobody([&](testutil::Findings& f) {
              const auto r = readRegular(path("secret"), 10);
              f.expect(!r && r.error().text == "open " + path("secret") + ": permission denied",
                       r ? "read it" : r.error().text);
            }),
            "");
}

// --- atomicWrite -----------------------------------------------------------

TEST(TempFileTest, NamesLieInTheTargetsDirectory) {
  EXPECT_EQ(tempNameIn("/private/etc", "42"), "/private/etc/.tarvo-write-42");
  EXPECT_EQ(tempNameIn("/", "7"), "/.tarvo-write-7");
  EXPECT_EQ(tempNameIn("/d/", "*"), "/d/.tarvo-write-*");
}

TEST_F(FileguardTest, AppliesTheExactModeWhateverTheUmask) {
  mode_t old = ::umask(077);
  for (unsigned mode : {0444u, 0600u, 0644u, 0755u}) {
    std::string p = path("m" + std::to_string(mode));
    ASSERT_TRUE(atomicWrite(p, "new", mode));  // creates
    EXPECT_EQ(modeOf(p), mode);
    ASSERT_TRUE(atomicWrite(p, "newer", mode));  // replaces, even a 444 file
    EXPECT_EQ(contentOf(p), "newer");
    EXPECT_EQ(modeOf(p), mode);
  }
  // Special bits are never applied.
  ASSERT_TRUE(atomicWrite(path("s"), "", 04755));
  EXPECT_EQ(modeOf(path("s")), 0755u);
  EXPECT_EQ(contentOf(path("s")), "");
  ::umask(old);
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FileguardTest, ReplacesASymlinkAndLeavesItsTargetAlone) {
  put("target", "original", 0644);
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_TRUE(atomicWrite(path("link"), "replaced", 0600));
  struct stat st;
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(contentOf(path("link")), "replaced");
  EXPECT_EQ(contentOf(path("target")), "original");
}

TEST_F(FileguardTest, DirectoryAtTheTargetFailsTheRenameAndLeavesNothing) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  auto r = atomicWrite(path("d"), "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, MatchesRegex("rename " + dir_.root + "/\\.tarvo-write-[0-9]+ " + path("d") +
                                           ": is a directory"));
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FileguardTest, MissingDirectoryFailsTheOpenOfTheTemporaryFile) {
  auto r = atomicWrite(path("nodir/f"), "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, MatchesRegex("open " + dir_.root +
                                           "/nodir/\\.tarvo-write-[0-9]+: no such file or directory"));
}

TEST_F(FileguardTest, GivesUpAfterTenThousandTakenNames) {
  put(".tarvo-write-7", "someone else's", 0600);
  put("f", "old", 0640);
  int draws = 0;
  auto r = atomicWriteWith(fs_, path("f"), wholeContent("new"), 0644, [&] {
    ++draws;
    return 7u;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "createtemp " + dir_.root + "/.tarvo-write-*: file already exists");
  EXPECT_EQ(draws, kMaxTempNames);
  EXPECT_EQ(contentOf(path(".tarvo-write-7")), "someone else's");
  EXPECT_EQ(contentOf(path("f")), "old");
}

TEST_F(FileguardTest, TakenNameIsSkippedForAFreshOne) {
  put(".tarvo-write-1", "taken", 0600);
  std::uint32_t next = 1;
  ASSERT_TRUE(atomicWriteWith(fs_, path("f"), wholeContent("new"), 0644, [&] { return next++; }));
  EXPECT_EQ(contentOf(path("f")), "new");
  EXPECT_EQ(contentOf(path(".tarvo-write-1")), "taken");
}

TEST_F(FileguardTest, FailedWriteKeepsTheTargetAndLeavesNoTemporaryFile) {
  put("f", "old content", 0640);
  // A file-size limit makes the write fail part way, as a full disk would.
  EXPECT_EQ(testutil::inChild(false, [&](testutil::Findings& f) {
              std::signal(SIGXFSZ, SIG_IGN);
              struct rlimit limit = {4096, 4096};
              ::setrlimit(RLIMIT_FSIZE, &limit);
              const auto r = atomicWrite(path("f"), std::string(1 << 20, 'x'), 0644);
              f.expect(!r && r.error().text.starts_with("write " + dir_.root + "/.tarvo-write-") &&
                           r.error().text.ends_with(": file too large"),
                       r ? "wrote it" : r.error().text);
            }),
            "");
  EXPECT_EQ(contentOf(path("f")), "old content");
  EXPECT_EQ(modeOf(path("f")), 0640u);
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FileguardTest, UnwritableDirectoryFailsBeforeAnythingIsCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  put("f", "old", 0644);
  ASSERT_EQ(::chmod(dir_.root.c_str(), 0755), 0);
  EXPECT_EQ(testutil::inChildAsNobody([&](testutil::Findings& f) {
              const auto r = atomicWrite(path("f"), "new", 0644);
              f.expect(!r && r.error().text.starts_with("open " + dir_.root + "/.tarvo-write-") &&
                           r.error().text.ends_with(": permission denied"),
                       r ? "wrote it" : r.error().text);
            }),
            "");
  EXPECT_EQ(contentOf(path("f")), "old");
  EXPECT_TRUE(tempLeftovers().empty());
}

// --- replaceFile -----------------------------------------------------------

#ifdef __linux__
// An extended attribute of `path`, or "-" when it has none.
std::string attributeOf(const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "-" : std::string(value, static_cast<std::size_t>(n));
}

// The new file is the old one's in all but content: owner, group, mode,
// access list, security label and its other attributes, also one that the
// kernel takes away from a file that changes hands (the file capability).
TEST_F(FileguardTest, AReplacedFileKeepsItsOwnerGroupAccessListLabelAndAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  put("hosts", "old", 0664);
  ASSERT_EQ(::chown(path("hosts").c_str(), 0, 4), 0);
  const std::string_view acl = testutil::sampleAccessList();
  if (::setxattr(path("hosts").c_str(), kAccessListAttribute, acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  // Version 2, CAP_NET_BIND_SERVICE permitted.
  const std::string capability("\0\0\0\x02\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  const struct {
    const char* name;
    std::string value;
  } attributes[] = {
      {"security.selinux", "system_u:object_r:net_conf_t:s0"},
      {"user.origen", "instalador"},
      {"trusted.nota", "x"},
      {"security.capability", capability},
  };
  for (const auto& a : attributes)
    ASSERT_EQ(::setxattr(path("hosts").c_str(), a.name, a.value.data(), a.value.size(), 0), 0) << a.name;
  const std::string aclBefore = attributeOf(path("hosts"), kAccessListAttribute);

  const Result<HeldFile> read = readHeld(fs_, path("hosts"), 100);
  ASSERT_TRUE(read);
  const Result<Replaced> r = replaceFile(fs_, path("hosts"), wholeContent("new"), *read);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(*r, Replaced::yes);
  const struct stat st = testutil::statOf(path("hosts"));
  EXPECT_NE(st.st_ino, read->identity().inode);
  EXPECT_EQ(contentOf(path("hosts")), "new");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(attributeOf(path("hosts"), kAccessListAttribute), aclBefore);
  for (const auto& a : attributes) EXPECT_EQ(attributeOf(path("hosts"), a.name), a.value) << a.name;
  EXPECT_TRUE(tempLeftovers().empty());
}

// Clears a file's flags when it goes, so that the scratch directory can be
// removed whatever the test found.
struct Unlocked {
  ~Unlocked() { testutil::lockFile(path, 0); }
  std::string path;
};

// An immutable or append-only file is known as such from its read, and
// refused before anything is made: renaming over it would fail only after
// everything else was done.
TEST_F(FileguardTest, ALockedFileIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting file flags needs root";
  const Unlocked unlock{path("hosts")};
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL, 0}) {
    SCOPED_TRACE(flag);
    put("hosts", "old", 0644);
    if (!testutil::lockFile(path("hosts"), flag)) GTEST_SKIP() << "no file flags here: " << std::strerror(errno);

    const Result<HeldFile> read = readHeld(fs_, path("hosts"), 100);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->locked(), flag != 0);
    const Result<Replaced> r = replaceFile(fs_, path("hosts"), wholeContent("new"), *read);
    const std::string refused = "archivo protegido contra cambios: " + path("hosts");
    EXPECT_EQ(r ? "" : r.error().text, flag != 0 ? refused : "");
    const Status writable = replaceable(*read, path("hosts"));
    EXPECT_EQ(writable ? "" : writable.error().text, flag != 0 ? refused : "");
    EXPECT_EQ(contentOf(path("hosts")), flag != 0 ? "old" : "new");
    EXPECT_TRUE(tempLeftovers().empty());
    ASSERT_TRUE(testutil::lockFile(path("hosts"), 0));
  }
}
#endif

// What other programs write into a held file after it was read, also once
// another file was renamed over its path (through descriptors they opened
// before): what they appended is found behind what is known of it, and a
// file changed otherwise is told apart.
TEST_F(FileguardTest, WhatIsWrittenIntoAHeldFileIsFound) {
  put("hosts", "a\n");
  const Result<HeldFile> held = readHeld(fs_, path("hosts"), 100);
  ASSERT_TRUE(held);
  const int writer = ::open(path("hosts").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  put("other", "x\n");
  ASSERT_EQ(::rename(path("other").c_str(), path("hosts").c_str()), 0);
  ASSERT_EQ(::write(writer, "b\n", 2), 2);

  std::string added = "kept:";
  Result<bool> r = readAppended(fs_, *held, path("hosts"), {held->data()}, 100, added);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(added, "kept:b\n");
  added.clear();
  r = readAppended(fs_, *held, path("hosts"), {held->data(), "b\n"}, 100, added);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(added, "");
  r = readAppended(fs_, *held, path("hosts"), {held->data()}, 3, added);
  EXPECT_EQ(r ? "" : r.error().text, "archivo demasiado grande");
  EXPECT_EQ(added, "");
  // Cut short, then written again: not what was known.
  ASSERT_EQ(::ftruncate(writer, 1), 0);
  ASSERT_EQ(::write(writer, "z\nb\n", 4), 4);
  r = readAppended(fs_, *held, path("hosts"), {held->data()}, 100, added);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(added, "");
  ::close(writer);
  EXPECT_EQ(contentOf(path("hosts")), "x\n");
}

// The replaced file carries the nine rwx bits of the one read, whatever the
// file-creation mask; set-user-id, set-group-id and sticky bits stay behind.
TEST_F(FileguardTest, AReplacedFileGetsTheOldOnesNineRwxBits) {
  const mode_t old = ::umask(077);
  for (unsigned mode : {0444u, 0644u, 04755u | 01000u, 02770u}) {
    SCOPED_TRACE(mode);
    ::unlink(path("hosts").c_str());
    put("hosts", "old", mode);
    const Result<HeldFile> read = readHeld(fs_, path("hosts"), 100);
    ASSERT_TRUE(read);
    const Result<Replaced> r = replaceFile(fs_, path("hosts"), wholeContent("new"), *read);
    ASSERT_TRUE(r && *r == Replaced::yes);
    EXPECT_EQ(contentOf(path("hosts")), "new");
    EXPECT_EQ(modeOf(path("hosts")), mode & 0777);
  }
  ::umask(old);
}

// The tool's own files belong to the running user, whoever owned the file
// they replace.
TEST_F(FileguardTest, TheToolsOwnFilesBelongToTheRunningUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  put("f", "old", 0664);
  ASSERT_EQ(::chown(path("f").c_str(), testutil::kNobody, 4), 0);
  ASSERT_TRUE(atomicWrite(path("f"), "new", 0644));
  const struct stat st = testutil::statOf(path("f"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getegid());
}

// --- leftovers -------------------------------------------------------------

TEST_F(FileguardTest, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
  put(".tarvo-write-12", "partial");
  put(".tarvo-write-4294967295", "complete");
  put(".tarvo-write-x", "not ours");
  put(".tarvo-write-", "not ours");
  put("hosts", "127.0.0.1 localhost\n");
  ASSERT_EQ(::mkdir(path(".tarvo-write-34").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("hosts").c_str(), path(".tarvo-write-56").c_str()), 0);
  testutil::ScratchDir other;
  ASSERT_TRUE(testutil::put(other.path(".tarvo-write-7"), "partial"));

  removeLeftoverTemporaries(fs_, {dir_.root, other.root, path("missing")});
  std::vector<std::string> left = tempLeftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{path(".tarvo-write-"), path(".tarvo-write-34"),
                                                       path(".tarvo-write-56"), path(".tarvo-write-x")}));
  EXPECT_TRUE(testutil::tempLeftovers(other.root).empty());
  EXPECT_EQ(contentOf(path("hosts")), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace tarvo
