#include "fileguard/fileguard.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "testutil/child.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using ::testing::MatchesRegex;
using testutil::contentOf;
using testutil::modeOf;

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
  EXPECT_EQ(r->file.identity().mode, S_IFREG | 0640u);

  put("empty", "", 0600);
  auto empty = readRegular(path("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");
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

  auto whole = readRegular("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_THAT(std::string(whole->data), ::testing::HasSubstr("Pid:"));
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
  auto r = tarvo::atomicWrite(fs_, path("f"), "new", 0644, [&] {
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
  ASSERT_TRUE(tarvo::atomicWrite(fs_, path("f"), "new", 0644, [&] { return next++; }));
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
