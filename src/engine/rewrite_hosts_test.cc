// The hosts file as other programs write it while a run replaces it: what
// they write into the file the run replaced, through descriptors they opened
// before its rename, is carried into the new file or, when it is not an
// append, put back; and a file locked against changes stops every operation
// that would write it before its first write.
#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protection.h"
#include "engine/update.h"
#include "formats/hosts_block.h"
#include "testutil/engine_fixture.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"
#include "testutil/time_zone.h"

namespace tarvo {
namespace {

using Call = testutil::FaultyFileSystem::Call;
using testutil::contentOf;
using testutil::errorText;
using testutil::exists;
using testutil::put;

// Its last line has no line feed.
constexpr char kUserHosts[] = "127.0.0.1 localhost\n192.168.1.9 nas";
constexpr std::string_view kChangedMeanwhile = "hosts modificado por otro programa durante la escritura";

void writeAll(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class RewriteHostsTest : public testutil::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    body_ = testutil::makeList(10002, "nueva.example");
    list_ = validateList(body_).value();
  }

  struct Action {
    std::string_view name;
    bool on;            // whether it leaves a block
    int hostsRename;    // which of its renames is the hosts file's first
    int otherRenames;   // of the stored list and the record
    std::function<Status()> run;
  };
  std::vector<Action> actions() {
    return {
        {"on", true, 1, 0, [this] { return switchProtection(engine_, true); }},
        {"off", false, 1, 0, [this] { return switchProtection(engine_, false); }},
        {"update", true, 2, 2, [this] { return update(engine_, list_, Instant{}, [] { return Instant{testutil::kMarch14, 0}; }); }},
    };
  }

  // The hosts file as the action finds it: protection off for on, on for
  // off and update; the backup there already, so that on writes none.
  void prepare(const Action& a) {
    engine_.fs = &realFileSystem();
    put(engine_.hostsPath, kUserHosts);
    put(data(kBackupName), kUserHosts, 0600);
    if (a.name != "on") {
      ASSERT_TRUE(switchProtection(engine_, true));
    }
  }

  // A descriptor that appends to the hosts file as it is now, as a program
  // that opened it before the run holds it.
  int appender() const { return ::open(engine_.hostsPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); }

  std::string body_;
  DomainList list_;
};

// A program that opened the hosts file before the run writes into it after
// the run's last look at the path: just before the rename, or after it,
// while the run waits for it to close the file. Its line is carried into the
// new file, where a line appended to the hosts file goes (before the block,
// on a line of its own), by one more replacement.
TEST_F(RewriteHostsTest, LinesWrittenIntoTheReplacedFileAreCarriedOver) {
  const std::string line = "10.0.0.7 agregado\n";
  for (const Action& a : actions()) {
    for (Call moment : {Call::rename, Call::setLease}) {
      SCOPED_TRACE(std::string(a.name) + ", before the first " + testutil::nameOf(moment));
      prepare(a);
      int writer = appender();
      ASSERT_GE(writer, 0);
      testutil::FaultyFileSystem fs;
      engine_.fs = &fs;
      // While the program holds the file open, the run waits: its line comes
      // at the run's third look.
      fs.beforeCall(moment, moment == Call::rename ? a.hostsRename : 3, [&] {
        writeAll(writer, line);
        ::close(writer);
        writer = -1;
      });
      const Status done = a.run();
      if (writer >= 0) ::close(writer);
      ASSERT_TRUE(done) << errorText(done);
      const std::string user = std::string(kUserHosts) + "\n" + line;
      if (a.on) {
        EXPECT_TRUE(hosts().starts_with(user + std::string(kBeginMarker))) << hosts().substr(0, 200);
        EXPECT_TRUE(hosts().ends_with(kEndMarker));
      } else {
        EXPECT_EQ(hosts(), user);
      }
      // The hosts file twice, besides what the action writes anyway.
      EXPECT_EQ(fs.calls(Call::rename), a.otherRenames + 2);
      EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{});
      EXPECT_EQ(fs.openDescriptors(), 0u);
    }
  }
}

// A line that names a listed domain, written into the replaced file, leaves
// that domain out of the block, as it would have had it been there at the
// read.
TEST_F(RewriteHostsTest, ACarriedLineIsTheUsersOwnLine) {
  put(engine_.hostsPath, kUserHosts);
  ASSERT_TRUE(switchProtection(engine_, true));
  const int writer = appender();
  testutil::FaultyFileSystem fs;
  engine_.fs = &fs;
  fs.beforeCall(Call::setLease, 1, [&] {
    writeAll(writer, "203.0.113.7 d42.nueva.example\n");
    ::close(writer);
  });
  ASSERT_TRUE(update(engine_, list_, Instant{}, [] { return Instant{testutil::kMarch14, 0}; }));
  EXPECT_EQ(hosts().find("0.0.0.0 d42.nueva.example\n"), std::string::npos);
  EXPECT_NE(hosts().find("\n203.0.113.7 d42.nueva.example\n\n# BEGIN"), std::string::npos);
}

// A program that keeps writing into the file the run replaced, and holds it
// open: each try carries what it finds. After kHostsAttempts tries the run
// gives up, and what it still carries is appended to the hosts file in place
// (behind the block), so that it is kept too.
TEST_F(RewriteHostsTest, AProgramThatKeepsWritingMakesTheRunGiveUpKeepingItsLines) {
  put(engine_.hostsPath, kUserHosts);
  put(data(kBackupName), kUserHosts, 0600);
  const int writer = appender();
  testutil::FaultyFileSystem fs;
  engine_.fs = &fs;
  // As without leases (macOS): the run cannot tell that the file is still
  // open, and does not wait.
  for (int k = 1; k <= 10; ++k) fs.failCall(Call::setLease, k, ENOTSUP);
  for (int k = 1; k <= 10; ++k) {
    fs.beforeCall(Call::rename, k, [&, k] { writeAll(writer, "10.0.0." + std::to_string(k) + " sigue\n"); });
  }
  EXPECT_EQ(errorText(switchProtection(engine_, true)), kChangedMeanwhile);
  ::close(writer);
  EXPECT_EQ(fs.calls(Call::rename), kHostsAttempts);
  EXPECT_TRUE(hosts().starts_with(std::string(kUserHosts) + "\n10.0.0.1 sigue\n10.0.0.2 sigue\n" +
                                  std::string(kBeginMarker)));
  EXPECT_TRUE(hosts().ends_with(std::string(kEndMarker) + "10.0.0.3 sigue\n"));
  EXPECT_EQ(flushes_, 0);
  EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{});
  EXPECT_EQ(fs.openDescriptors(), 0u);
}

// A program rewrites the file the run replaced instead of appending to it
// (it opened it before the rename): that cannot be carried. The run fails,
// and what the program wrote is put back, with whatever was appended to
// the run's new file since; unless the hosts file no longer holds what the
// run wrote, which then stays.
TEST_F(RewriteHostsTest, AFileRewrittenAfterTheRenameIsPutBack) {
  const std::string theirs = "10.0.0.9 suyo\n";
  const struct {
    const char* name;
    std::function<void()> alsoAtThePath;
    std::string left;
  } cases[] = {
      {"nothing else", [] {}, theirs},
      {"a line appended to the new file",
       [&] {
         const int fd = appender();
         writeAll(fd, "10.0.0.8 otro\n");
         ::close(fd);
       },
       theirs + "10.0.0.8 otro\n"},
      {"the new file rewritten", [&] { put(engine_.hostsPath, "10.0.0.1 tercero\n"); }, "10.0.0.1 tercero\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.fs = &realFileSystem();
    put(engine_.hostsPath, kUserHosts);
    put(data(kBackupName), kUserHosts, 0600);
    const int writer = ::open(engine_.hostsPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    testutil::FaultyFileSystem fs;
    engine_.fs = &fs;
    fs.beforeCall(Call::setLease, 1, [&] {
      ASSERT_EQ(::ftruncate(writer, 0), 0);
      writeAll(writer, theirs);
      ::close(writer);
      c.alsoAtThePath();
    });
    EXPECT_EQ(errorText(switchProtection(engine_, true)), kChangedMeanwhile);
    EXPECT_EQ(hosts(), c.left);
    EXPECT_EQ(flushes_, 0);
    EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{});
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

#ifdef __linux__
// An immutable or append-only hosts file stops each operation that would
// write it before its first write of any file: no backup, no stored list,
// no temporary file. One that would not write it goes on.
TEST_F(RewriteHostsTest, ALockedHostsFileStopsEveryWriteBeforeItBegins) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting file flags needs root";
  const std::string refused = "archivo protegido contra cambios: " + engine_.hostsPath;
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    for (bool protectionOn : {false, true}) {
      for (const Action& a : actions()) {
        SCOPED_TRACE(std::string(a.name) + (protectionOn ? ", protection on" : ", protection off") +
                     (flag == FS_APPEND_FL ? ", append-only" : ", immutable"));
        engine_.fs = &realFileSystem();
        ::unlink(data(kBackupName).c_str());
        ::unlink(data(kStoredListName).c_str());
        put(engine_.hostsPath, kUserHosts);
        if (protectionOn) {
          ASSERT_TRUE(switchProtection(engine_, true));
          ::unlink(data(kBackupName).c_str());
        }
        const std::string before = hosts();
        if (!testutil::lockFile(engine_.hostsPath, flag)) GTEST_SKIP() << "no file flags here: " << std::strerror(errno);
        flushes_ = 0;
        const Status done = a.run();
        ASSERT_TRUE(testutil::lockFile(engine_.hostsPath, 0));
        // off and update write the hosts file only when it holds a block.
        const bool writes = a.name == "on" || protectionOn;
        EXPECT_EQ(errorText(done), writes ? refused : "");
        EXPECT_EQ(hosts(), before);
        EXPECT_FALSE(exists(data(kBackupName)));
        EXPECT_EQ(exists(data(kStoredListName)), a.name == "update" && !writes);
        EXPECT_EQ(flushes_, a.name == "off" && !writes ? 1 : 0);
        EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{});
      }
    }
  }
}
#endif

}  // namespace
}  // namespace tarvo
