/*
 * Runs the switch in both directions against files in a scratch directory, with the fixture
 * supplying the engine and counting its flushes. A test puts a hosts file in place, sometimes with
 * a stored list or a backup entry, switches, then compares bytes, modes or inode numbers. An
 * unchanged inode stands for a file that was not replaced, since a write puts a new file in the
 * old one's place. Refused runs must also leave the flush count at zero.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/protection.h"
#include "formats/hosts_block.h"
#include "testutil/engine_fixture.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using testutil::contentOf;
using testutil::errorText;
using testutil::exists;
using testutil::makeList;
using testutil::put;
using testutil::statOf;

// The last line has no line feed. The begin marker brings its own, so off can remove the block and
// leave these exact bytes.
constexpr char kUserHosts[] = "127.0.0.1 localhost\n::1 localhost\n# propio\n192.168.1.9 nas";

std::size_t builtinCount() { return parseList(builtinList()).value().size(); }

// Counts the IPv4 entry lines of the hosts file's block.
class SwitchTest : public testutil::EngineFixture {
 protected:
  std::size_t blockEntries() const {
    const std::string content = hosts();
    std::size_t count = 0;
    // The leading line feed in the pattern ties a match to the start of a line, and the :: lines
    // do not match, so the result is one per domain. Searching on from at + 1 skips only that line
    // feed.
    for (std::size_t at = content.find("\n0.0.0.0 "); at != std::string::npos;
         at = content.find("\n0.0.0.0 ", at + 1))
      ++count;
    return count;
  }
};

TEST_F(SwitchTest, OnThenOffGivesBackTheBytesAndMode) {
  for (unsigned mode : {0644u, 0600u, 0444u}) {
    put(engine_.hostsPath, kUserHosts, mode);
    // With this mask a file created as 0644 would come out as 0600, so the mode check passes only
    // if the new file's mode is set apart from its creation.
    const mode_t old = ::umask(077);
    ASSERT_TRUE(switchProtection(engine_, true));
    EXPECT_EQ(statOf(engine_.hostsPath).st_mode & 07777, mode);
    EXPECT_TRUE(hosts().starts_with(std::string(kUserHosts) + std::string(kBeginMarker)));
    EXPECT_EQ(blockEntries(), builtinCount());
    ASSERT_TRUE(switchProtection(engine_, false));
    ::umask(old);
    EXPECT_EQ(hosts(), kUserHosts);
    EXPECT_EQ(statOf(engine_.hostsPath).st_mode & 07777, mode);
  }
  EXPECT_EQ(flushes_, 6);
}

TEST_F(SwitchTest, TheStoredListIsAppliedWhenValid) {
  put(engine_.hostsPath, kUserHosts);
  put(data(kStoredListName), makeList(10001));
  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_EQ(blockEntries(), 10001u);
  // A domain takes two lines in the block, IPv4 first and IPv6 right after.
  EXPECT_NE(hosts().find("\n0.0.0.0 d10000.ads.example\n:: d10000.ads.example\n"), std::string::npos);
  EXPECT_EQ(loadList(engine_).size(), 10001u);
}

// A stored list that cannot be used gives way to the built-in list, silently.
TEST_F(SwitchTest, UnusableStoredListsFallBackToTheBuiltInList) {
  const std::string stored = data(kStoredListName);
  const struct {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"missing", [](const std::string&) {}},
      {"invalid count", [](const std::string& p) {
         // The first 10001 in the text becomes 10002, so the stated count no longer fits the 10001
         // entries.
         std::string list = makeList(10001);
         put(p, list.replace(list.find("10001"), 5, "10002"));
       }},
      {"over 16 MiB", [](const std::string& p) {
         put(p, makeList(10001) + std::string(kMaxListBytes, '#'));
       }},
      {"hard-linked", [](const std::string& p) {
         // In this case and the symbolic link below the text is a valid list; it is how the file
         // is stored that rules it out.
         put(p, makeList(10001));
         ASSERT_EQ(::link(p.c_str(), (p + ".link").c_str()), 0);
       }},
      {"symbolic link", [](const std::string& p) {
         put(p + ".real", makeList(10001));
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"writable by others", [](const std::string& p) { put(p, makeList(10001), 0666); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases leave links, a directory or a backup behind, so each one starts from an empty data
    // directory.
    std::filesystem::remove_all(engine_.dataDir);
    ASSERT_EQ(::mkdir(engine_.dataDir.c_str(), 0755), 0);
    c.make(stored);
    const struct stat before = statOf(stored);
    put(engine_.hostsPath, kUserHosts);
    ASSERT_TRUE(switchProtection(engine_, true));
    EXPECT_EQ(blockEntries(), builtinCount());
    EXPECT_EQ(loadList(engine_).size(), builtinCount());
    EXPECT_EQ(statOf(stored).st_ino, before.st_ino);
  }
}

TEST_F(SwitchTest, TheBackupIsWrittenOnceWithTheUserContent) {
  const std::string backup = data(kBackupName);
  put(engine_.hostsPath, kUserHosts);
  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_EQ(contentOf(backup), kUserHosts);
  EXPECT_EQ(statOf(backup).st_mode & 07777, 0600u);

  // A second on rewrites the hosts file and leaves the backup alone.
  const struct stat firstBackup = statOf(backup);
  const struct stat firstHosts = statOf(engine_.hostsPath);
  // The new line goes above a block that is already there. The second on strips that block and
  // builds another after the enlarged user content, while the backup keeps the text from the first
  // on.
  put(engine_.hostsPath, "10.0.0.1 otro\n" + hosts());
  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_NE(statOf(engine_.hostsPath).st_ino, firstHosts.st_ino);
  EXPECT_TRUE(hosts().starts_with(std::string("10.0.0.1 otro\n") + kUserHosts + std::string(kBeginMarker)));
  EXPECT_EQ(statOf(backup).st_ino, firstBackup.st_ino);
  EXPECT_EQ(contentOf(backup), kUserHosts);

  // With a block present and no backup yet, the backup is the content less the block.
  ASSERT_EQ(::unlink(backup.c_str()), 0);
  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_EQ(contentOf(backup), std::string("10.0.0.1 otro\n") + kUserHosts);
}

TEST_F(SwitchTest, AnyEntryAtTheBackupPathCountsAsABackup) {
  const std::string backup = data(kBackupName);
  put(engine_.hostsPath, kUserHosts);
  // A directory holds no saved content, yet lstat finds it, so saveBackupOnce writes nothing and
  // on goes ahead.
  ASSERT_EQ(::mkdir(backup.c_str(), 0700), 0);
  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_TRUE(S_ISDIR(statOf(backup).st_mode));

  ASSERT_EQ(::rmdir(backup.c_str()), 0);
  // Following this link would report no such file and lead to a write; lstat reports the link
  // itself. The missing target at the end shows that nothing went through it.
  ASSERT_EQ(::symlink(dir_.path("nowhere").c_str(), backup.c_str()), 0);
  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_TRUE(S_ISLNK(statOf(backup).st_mode));
  EXPECT_FALSE(exists(dir_.path("nowhere")));
}

TEST_F(SwitchTest, AnUnreadableBackupPathStopsOnBeforeAnyWrite) {
  put(engine_.hostsPath, kUserHosts);
  // With a regular file where the data directory should be, lstat fails with ENOTDIR, and only
  // ENOENT counts as no backup yet. The stored list cannot be read either, but that falls back
  // quietly, so the run does reach the backup step.
  engine_.dataDir = dir_.path("not-a-dir");
  put(engine_.dataDir, "");
  const struct stat before = statOf(engine_.hostsPath);
  EXPECT_EQ(errorText(switchProtection(engine_, true)),
            "lstat " + data(kBackupName) + ": not a directory");
  EXPECT_EQ(statOf(engine_.hostsPath).st_ino, before.st_ino);
  EXPECT_EQ(flushes_, 0);
}

TEST_F(SwitchTest, OffWithoutABlockWritesNothingButFlushes) {
  put(engine_.hostsPath, kUserHosts);
  const struct stat before = statOf(engine_.hostsPath);
  ASSERT_TRUE(switchProtection(engine_, false));
  EXPECT_EQ(statOf(engine_.hostsPath).st_ino, before.st_ino);
  EXPECT_EQ(hosts(), kUserHosts);
  EXPECT_EQ(flushes_, 1);
  EXPECT_FALSE(exists(data(kBackupName)));
}

// A failed flush is reported in the engine's own words, with the flush's
// error kept as the cause; what was written stays written.
TEST_F(SwitchTest, AFailedFlushIsWrappedAndKept) {
  flushError_ = "exit status 1";
  put(engine_.hostsPath, kUserHosts);
  // The second off finds no block and writes nothing, but still flushes and so fails in the same
  // words.
  for (bool on : {true, false, false}) {
    Status done = switchProtection(engine_, on);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "hosts aplicado; no se pudo vaciar la caché DNS: exit status 1");
    ASSERT_NE(done.error().unwrap(), nullptr);
    EXPECT_EQ(done.error().unwrap()->text, "exit status 1");
    EXPECT_EQ(hosts().find(kBeginMarker) != std::string::npos, on);
  }
}

TEST_F(SwitchTest, WithoutAFlushBothDirectionsSucceed) {
  engine_.flush = nullptr;
  put(engine_.hostsPath, kUserHosts);
  EXPECT_TRUE(switchProtection(engine_, true));
  EXPECT_TRUE(switchProtection(engine_, false));
  EXPECT_EQ(hosts(), kUserHosts);
}

// A hosts file the engine must not touch stops both directions before any
// write, the backup included.
TEST_F(SwitchTest, RefusedHostsFilesStopBeforeAnyWrite) {
  const struct {
    std::string content;
    std::string error;
  } damaged[] = {
      {std::string(kUserHosts) + "\n# BEGIN TARVO VELMAR DNS v2\n", "marcadores Tarvo modificados: no se sobrescribe hosts"},
      {std::string(kUserHosts) + std::string(kBeginMarker) + std::string(kBeginMarker) + "x\n" +
           std::string(kEndMarker),
       "bloque Tarvo incompleto o duplicado"},
      {std::string(kEndMarker) + "x" + std::string(kBeginMarker), "marcadores Tarvo fuera de orden"},
  };
  for (const auto& d : damaged) {
    put(engine_.hostsPath, d.content);
    const struct stat before = statOf(engine_.hostsPath);
    for (bool on : {true, false}) {
      EXPECT_EQ(errorText(switchProtection(engine_, on)), d.error);
      EXPECT_EQ(statOf(engine_.hostsPath).st_ino, before.st_ino);
    }
  }
  put(dir_.path("real-hosts"), kUserHosts);
  ::unlink(engine_.hostsPath.c_str());
  // The target is a good hosts file, so it is the link itself that is refused.
  ASSERT_EQ(::symlink(dir_.path("real-hosts").c_str(), engine_.hostsPath.c_str()), 0);
  EXPECT_EQ(errorText(switchProtection(engine_, true)),
            "archivo no regular o demasiado grande: " + engine_.hostsPath);
  ::unlink(engine_.hostsPath.c_str());
  EXPECT_EQ(errorText(switchProtection(engine_, false)),
            "lstat " + engine_.hostsPath + ": no such file or directory");
  EXPECT_FALSE(exists(data(kBackupName)));
  EXPECT_EQ(flushes_, 0);
}

}  // namespace
}  // namespace tarvo
