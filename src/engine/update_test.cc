#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/hosts_file.h"
#include "engine/protection.h"
#include "engine/status_report.h"
#include "engine/update.h"
#include "formats/hosts_block.h"
#include "formats/metadata.h"
#include "testutil/engine_fixture.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"
#include "testutil/time_zone.h"

namespace tarvo {
namespace {

using testutil::contentOf;
using testutil::errorText;
using testutil::exists;
using testutil::kMarch14;
using testutil::makeList;
using testutil::put;
using testutil::statOf;

constexpr char kUserHosts[] = "127.0.0.1 localhost\n";

// A clock that always reads `t`.
UpdateClock at(Instant t) {
  return [t] { return t; };
}

// A downloaded list as the download hands it over.
DomainList validated(const std::string& body) { return validateList(body).value(); }

class UpdateTest : public testutil::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    put(engine_.hostsPath, kUserHosts);
    // A body with comments and a count line, stored exactly as received.
    body_ = "# Lista nueva\r\n" + makeList(10002, "nueva.example") + "\n# fin";
    list_ = validated(body_);
  }

  std::string body_;
  DomainList list_;
};

TEST_F(UpdateTest, WithProtectionOffOnlyTheDataFilesAreWritten) {
  const struct stat before = statOf(engine_.hostsPath);
  const mode_t old = ::umask(077);
  const Status done = update(engine_, list_, at({kMarch14, 589700000}));
  ::umask(old);
  ASSERT_TRUE(done) << errorText(done);
  EXPECT_EQ(statOf(engine_.hostsPath).st_ino, before.st_ino);
  EXPECT_EQ(flushes_, 0);
  EXPECT_EQ(contentOf(data(kStoredListName)), body_);
  EXPECT_EQ(contentOf(data(kRecordName)), R"({"checked":"2025-03-14T09:26:53.5897Z","domains":10002})");
  EXPECT_EQ(statOf(data(kStoredListName)).st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(data(kRecordName)).st_mode & 07777, 0644u);
  EXPECT_FALSE(exists(data(kBackupName)));
  // The next on applies the stored list.
  EXPECT_EQ(loadList(engine_).size(), 10002u);
}

TEST_F(UpdateTest, WithProtectionOnTheBlockIsRebuiltAndFlushed) {
  engine_.flush = nullptr;
  ASSERT_TRUE(switchProtection(engine_, true));
  ASSERT_EQ(::unlink(data(kBackupName).c_str()), 0);
  ASSERT_EQ(::chmod(engine_.hostsPath.c_str(), 0640), 0);
  // The user's own line names one of the new domains: it stays out of the
  // block but is still counted in the record.
  put(engine_.hostsPath, "10.1.1.1 d7.nueva.example\n" + hosts(), 0640);
  engine_.flush = [this]() -> Status { ++flushes_; return {}; };

  ASSERT_TRUE(update(engine_, list_, at({kMarch14, 0})));
  const std::string content = hosts();
  EXPECT_TRUE(content.starts_with("10.1.1.1 d7.nueva.example\n" + std::string(kUserHosts) +
                                  std::string(kBeginMarker) + "0.0.0.0 d0.nueva.example\n"));
  EXPECT_EQ(content.find("0.0.0.0 d7.nueva.example"), std::string::npos);
  EXPECT_EQ(statOf(engine_.hostsPath).st_mode & 07777, 0640u);
  EXPECT_EQ(flushes_, 1);
  EXPECT_EQ(contentOf(data(kRecordName)), R"({"checked":"2025-03-14T09:26:53Z","domains":10002})");
  EXPECT_FALSE(exists(data(kBackupName)));
}

// A list that names the host it comes from: on and update both leave that
// host out of the block, so that the next update can still reach it, while
// the record and the status count it as a domain of the list.
TEST_F(UpdateTest, TheListHostStaysOutOfTheBlock) {
  engine_.listHost = "D5.Nueva.Example";
  ASSERT_TRUE(switchProtection(engine_, true));
  ASSERT_TRUE(update(engine_, list_, at({kMarch14, 0})));
  EXPECT_EQ(hosts().find(" d5.nueva.example\n"), std::string::npos);
  EXPECT_NE(hosts().find("0.0.0.0 d50.nueva.example\n"), std::string::npos);
  EXPECT_EQ(contentOf(data(kRecordName)), R"({"checked":"2025-03-14T09:26:53Z","domains":10002})");
  Result<std::string> report = status(engine_);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_NE(report->find("Lista Halvren: 10002 dominios\nEntradas activas: 10001\n"), std::string::npos) << *report;

  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_EQ(hosts().find(" d5.nueva.example\n"), std::string::npos);
  EXPECT_EQ(activeEntries(stripBlock(hosts()).value()), 10001u);
}

// The last update stores its list and its record, whatever was stored
// before: also a list that says it was made earlier than the stored one,
// after a record dated ahead by a clock that once jumped.
TEST_F(UpdateTest, TheLastUpdateStoresItsListAndRecord) {
  const std::string newer = "# Generated UTC: 2025-06-01T00:00:00Z\n" + makeList(10001, "nueva.example");
  const std::string older = "# Generated UTC: 2025-01-01T00:00:00Z\n" + makeList(10000, "vieja.example");
  ASSERT_TRUE(switchProtection(engine_, true));
  ASSERT_TRUE(update(engine_, validated(newer), at({kMarch14 + 86400 * 365, 0})));
  flushes_ = 0;
  const Status done = update(engine_, validated(older), at({kMarch14, 0}));
  ASSERT_TRUE(done) << errorText(done);
  EXPECT_EQ(contentOf(data(kStoredListName)), older);
  EXPECT_EQ(contentOf(data(kRecordName)), R"({"checked":"2025-03-14T09:26:53Z","domains":10000})");
  EXPECT_NE(hosts().find("0.0.0.0 d0.vieja.example\n"), std::string::npos);
  EXPECT_EQ(hosts().find("nueva.example"), std::string::npos);
  EXPECT_EQ(flushes_, 1);
}

// A failed flush comes back in its own words; the list and hosts file are
// already new, the record is the previous one.
TEST_F(UpdateTest, AFailedFlushLeavesThePreviousRecord) {
  ASSERT_TRUE(switchProtection(engine_, true));
  ASSERT_TRUE(update(engine_, validated(makeList(10000)), at({kMarch14, 500000000})));
  const std::string previous = contentOf(data(kRecordName));
  EXPECT_EQ(previous, R"({"checked":"2025-03-14T09:26:53.5Z","domains":10000})");

  flushError_ = "signal: killed";
  const Status done = update(engine_, list_, at({kMarch14 + 60, 0}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "signal: killed");
  EXPECT_EQ(done.error().unwrap(), nullptr);
  EXPECT_EQ(contentOf(data(kStoredListName)), body_);
  EXPECT_NE(hosts().find("0.0.0.0 d0.nueva.example\n"), std::string::npos);
  EXPECT_EQ(contentOf(data(kRecordName)), previous);
}

// The record says when the update completed: the clock is read after the
// flush, which may take seconds, not when the update began.
TEST_F(UpdateTest, TheTimeIsTakenAfterTheFlush) {
  ASSERT_TRUE(switchProtection(engine_, true));
  flushes_ = 0;
  int flushesWhenRead = -1;
  const Status done = update(engine_, list_, [&] {
    flushesWhenRead = flushes_;
    return Instant{kMarch14, 0};
  });
  ASSERT_TRUE(done) << errorText(done);
  EXPECT_EQ(flushesWhenRead, 1);
}

// Whatever refuses the update does so before the first write.
TEST_F(UpdateTest, RefusalsComeBeforeAnyWrite) {
  // A body that fails validation never gets here: validateList refuses it
  // with the reader's own error, before the lock (see its test).
  const struct {
    const char* what;
    std::string hostsContent;
    std::string error;
  } cases[] = {
      {"edited markers", std::string(kUserHosts) + "# END TARVO VELMAR v0\n",
       "marcadores Tarvo modificados: no se sobrescribe hosts"},
      {"block too large", std::string(kUserHosts) + std::string(kBeginMarker) +
                               std::string(kEndMarker) + std::string(kMaxHostsBytes - 100, '#'),
       "hosts demasiado grande"},
  };
  const DomainList list = validated(makeList(10000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(engine_.hostsPath, c.hostsContent);
    const struct stat before = statOf(engine_.hostsPath);
    EXPECT_EQ(errorText(update(engine_, list, at({kMarch14, 0}))), c.error);
    EXPECT_EQ(statOf(engine_.hostsPath).st_ino, before.st_ino);
    EXPECT_FALSE(exists(data(kStoredListName)));
    EXPECT_FALSE(exists(data(kRecordName)));
    EXPECT_EQ(flushes_, 0);
  }
  ::unlink(engine_.hostsPath.c_str());
  EXPECT_EQ(errorText(update(engine_, list_, at({kMarch14, 0}))),
            "lstat " + engine_.hostsPath + ": no such file or directory");
  EXPECT_FALSE(exists(data(kStoredListName)));
}

TEST_F(UpdateTest, UpdateRecordsTheCurrentTime) {
  const Instant before = Instant::now();
  ASSERT_TRUE(update(engine_, list_));
  const Instant after = Instant::now();
  Result<Metadata> record = decodeMetadata(contentOf(data(kRecordName)));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->domains, 10002);
  auto ns = [](Instant t) { return static_cast<__int128>(t.unixSeconds) * 1000000000 + t.nanos; };
  EXPECT_LE(ns(before), ns(record->checked));
  EXPECT_LE(ns(record->checked), ns(after));
  EXPECT_TRUE(contentOf(data(kRecordName)).ends_with("Z\",\"domains\":10002}"));
}

// Another program appends to the hosts file while a run writes its new
// content: the run starts over from the read and keeps the lines, and an
// update stores its list once. When the file changes at every try, the run
// gives up after the last, with every line the other program wrote in place,
// nothing flushed, no record written and no temporary file left.
TEST_F(UpdateTest, LinesAppendedByAnotherProgramDuringTheWriteAreKept) {
  using Call = testutil::FaultyFileSystem::Call;
  const struct {
    std::string_view what;
    std::string blockAfter;  // how the content goes on behind the kept lines
    std::function<Status()> run;
  } actions[] = {
      {"on", std::string(kBeginMarker), [this] { return switchProtection(engine_, true); }},
      {"off", "", [this] { return switchProtection(engine_, false); }},
      {"update", std::string(kBeginMarker) + "0.0.0.0 d0.nueva.example\n",
       [this] { return update(engine_, list_, at({kMarch14, 0})); }},
  };
  for (const auto& a : actions) {
    for (int edits : {1, kHostsAttempts}) {
      SCOPED_TRACE(std::string(a.what) + ", edits: " + std::to_string(edits));
      const bool isUpdate = a.what == "update";
      engine_.fs = &realFileSystem();
      ::unlink(data(kStoredListName).c_str());
      ::unlink(data(kRecordName).c_str());
      put(engine_.hostsPath, kUserHosts);
      put(data(kBackupName), kUserHosts, 0600);  // so that on writes no backup
      if (a.what != "on") {
        ASSERT_TRUE(switchProtection(engine_, true));
      }
      flushes_ = 0;
      testutil::FaultyFileSystem fs;
      engine_.fs = &fs;
      // Each try syncs its temporary file before its last look at the hosts
      // file; an update first syncs the stored list and its directory.
      std::string appended;
      for (int k = 1; k <= edits; ++k) {
        const std::string line = "10.0.0." + std::to_string(k) + " editado\n";
        appended += line;
        fs.beforeCall(Call::fsync, (isUpdate ? 2 : 0) + k,
                      [&, line] { std::ofstream(engine_.hostsPath, std::ios::app) << line; });
      }
      const std::string before = hosts();
      const Status done = a.run();
      EXPECT_EQ(contentOf(data(kStoredListName)), isUpdate ? body_ : "");
      if (edits < kHostsAttempts) {
        ASSERT_TRUE(done) << errorText(done);
        EXPECT_TRUE(hosts().starts_with(kUserHosts + appended + a.blockAfter));
        EXPECT_EQ(hosts().find(kBeginMarker) != std::string::npos, !a.blockAfter.empty());
        // The hosts file, and for an update the stored list and the record.
        EXPECT_EQ(fs.calls(Call::rename), isUpdate ? 3 : 1);
        EXPECT_EQ(flushes_, 1);
      } else {
        EXPECT_EQ(errorText(done), "hosts modificado por otro programa durante la escritura");
        EXPECT_TRUE(hosts() == before + appended);
        EXPECT_FALSE(exists(data(kRecordName)));
        EXPECT_EQ(flushes_, 0);
      }
      EXPECT_EQ(testutil::tempLeftovers(dir_.root), std::vector<std::string>{});
      EXPECT_EQ(fs.openDescriptors(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarvo
