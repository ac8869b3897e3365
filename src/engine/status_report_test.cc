#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/protection.h"
#include "engine/status_report.h"
#include "formats/hosts_block.h"
#include "testutil/engine_fixture.h"
#include "testutil/files.h"
#include "testutil/time_zone.h"

namespace tarvo {
namespace {

using testutil::exists;
using testutil::makeList;
using testutil::put;

constexpr char kUserHosts[] = "127.0.0.1 localhost\n";
constexpr char kFallback[] = "Incluida en el instalador · sin comprobar en línea";

std::string report(const std::string& state, std::size_t domains, std::size_t active,
                   const std::string& updateLine) {
  return state + "\n\nLista Halvren: " + std::to_string(domains) + " dominios\nEntradas activas: " +
         std::to_string(active) + "\n" + updateLine +
         "\n\nEl bloqueo continúa aunque cierres esta ventana.";
}

// Runs each test in a fixed time zone one hour east of UTC.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.root.empty());
    engine_ = Engine{dir_.path("hosts"), dir_.path("data"), [this]() -> Status {
                       ++flushes_;
                       return {};
                     }};
    put(engine_.hostsPath, kUserHosts);
    builtin_ = parseList(builtinList()).value().size();
  }
  std::string status() const {
    Result<std::string> text = tarvo::status(engine_);
    return text ? *text : "error: " + text.error().text;
  }
  std::string updateLineFor(const std::string& record) {
    put(engine_.dataFile(kRecordName), record);
    const std::string text = status();
    const std::size_t start = text.find("Entradas activas: ");
    const std::size_t lineStart = text.find('\n', start) + 1;
    return text.substr(lineStart, text.find('\n', lineStart) - lineStart);
  }

  testutil::ZoneForTest zone_{"CET-1"};
  testutil::ScratchDir dir_;
  Engine engine_;
  std::size_t builtin_ = 0;
  int flushes_ = 0;
};

TEST_F(StatusTest, BeforeAnyUseTheReportShowsTheBuiltInListAndCreatesNothing) {
  EXPECT_EQ(status(), report("OFF · Protección desactivada", builtin_, 0, kFallback));
  EXPECT_FALSE(exists(engine_.dataDir));
  EXPECT_EQ(flushes_, 0);
}

TEST_F(StatusTest, ActiveEntriesCountOneLinePerDomain) {
  ASSERT_EQ(::mkdir(engine_.dataDir.c_str(), 0755), 0);
  put(engine_.dataFile(kStoredListName), makeList(10003));
  // The user's own line names two of the list's domains: they stay out of the block.
  put(engine_.hostsPath, std::string(kUserHosts) + "10.0.0.1 d1.ads.example d2.ads.example\n");
  ASSERT_TRUE(switchProtection(engine_, true));
  EXPECT_EQ(status(), report("ON · Protección del sistema activa", 10003, 10001, kFallback));

  // A stored list that fails validation: the built-in list's count.
  put(engine_.dataFile(kStoredListName), makeList(10003) + "0.0.0.0 bad_name.example\n");
  EXPECT_EQ(status(), report("ON · Protección del sistema activa", builtin_, 10001, kFallback));
}

TEST_F(StatusTest, OnlyLinesStartingWithTheAddressAndASpaceAreCounted) {
  const std::string b(kBeginMarker), e(kEndMarker);
  const struct {
    std::string block;
    std::size_t active;
  } cases[] = {
      {"", 0},
      {"0.0.0.0\n", 0},
      {"0.0.0.0 \n", 1},
      {"0.0.0.0 x\n:: x\n0.0.0.0\tx\n 0.0.0.0 x\n0.0.0.0  y\n# 0.0.0.0 z\n", 2},
      {"\n0.0.0.0 \n0.0.0.0 \r\n0.0.0.0 x", 3},  // the last piece runs into the end marker's line
      {b.substr(1), 0},  // a repeated begin line stays inside the block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    put(engine_.hostsPath, kUserHosts + b + c.block + e + "10.0.0.2 after\n");
    EXPECT_EQ(status(), report("ON · Protección del sistema activa", builtin_, c.active, kFallback));
  }
}

TEST_F(StatusTest, UpdateLineShowsTheRecordInLocalTime) {
  ASSERT_EQ(::mkdir(engine_.dataDir.c_str(), 0755), 0);
  EXPECT_EQ(updateLineFor(R"({"checked":"2025-12-31T23:30:00Z","domains":80123})"),
            "Última actualización: 01/01/2026 00:30");
  EXPECT_EQ(updateLineFor(R"({"Checked":"2025-03-14T09:26:53.5897Z","DOMAINS":1,"extra":[1]})"),
            "Última actualización: 14/03/2025 10:26");
  EXPECT_EQ(updateLineFor(R"({"checked":"2025-03-14T09:26:53-05:30"})"),
            "Última actualización: 14/03/2025 15:56");
  EXPECT_EQ(updateLineFor(R"({"domains":null,"checked":"2025-03-14T10:00:00+01:00"})"),
            "Última actualización: 14/03/2025 10:00");
}

TEST_F(StatusTest, AnyProblemWithTheRecordGivesTheFallbackLine) {
  ASSERT_EQ(::mkdir(engine_.dataDir.c_str(), 0755), 0);
  const std::string padded = R"({"checked":"2025-03-14T09:26:53Z","pad":")";
  const std::string exactly4096 = padded + std::string(4096 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exactly4096.size(), 4096u);
  EXPECT_EQ(updateLineFor(exactly4096), "Última actualización: 14/03/2025 10:26");

  for (const std::string& record : {
           std::string(exactly4096.substr(0, 4094) + "x\"}"),  // 4,097 bytes
           std::string(R"({"checked":"0001-01-01T00:00:00Z","domains":5})"),
           std::string(R"({"checked":"2025-03-14T09:26:53Z","domains":"80123"})"),
           std::string(R"({"checked":"2025-03-14T09:26:53Z","domains":1.5})"),
           std::string(R"({"checked":"2025-03-14T09:26:53Z","domains":9223372036854775808})"),
           std::string(R"({"checked":"2025-03-14 09:26:53Z"})"),
           std::string(R"({"checked":null,"domains":5})"),
           std::string(R"({"checked":"2025-03-14T09:26:53Z")"),
           std::string(R"(["2025-03-14T09:26:53Z"])"),
           std::string("null"),
           std::string(""),
       }) {
    SCOPED_TRACE(record);
    EXPECT_EQ(updateLineFor(record), kFallback);
  }

  ::unlink(engine_.dataFile(kRecordName).c_str());
  put(dir_.path("record"), R"({"checked":"2025-03-14T09:26:53Z"})");
  ASSERT_EQ(::symlink(dir_.path("record").c_str(), engine_.dataFile(kRecordName).c_str()), 0);
  EXPECT_EQ(status(), report("OFF · Protección desactivada", builtin_, 0, kFallback));
}

// A stored list or update record that anyone but root or the running user
// owns, or that group or others may write, counts as missing: whoever could
// write it would choose what root applies and what status shows.
TEST_F(StatusTest, StoredFilesOthersCouldHaveWrittenAreIgnored) {
  ASSERT_EQ(::mkdir(engine_.dataDir.c_str(), 0755), 0);
  const std::string trusted = report("OFF · Protección desactivada", 10003, 0,
                                     "Última actualización: 14/03/2025 10:26");
  const std::string ignored = report("OFF · Protección desactivada", builtin_, 0, kFallback);
  const uid_t self = ::geteuid();
  const struct {
    const char* what;
    unsigned mode;
    uid_t owner;
    const std::string& want;
  } cases[] = {
      {"the running user's, 644", 0644, self, trusted},
      {"read-only", 0444, self, trusted},
      {"writable by others", 0646, self, ignored},
      {"writable by group", 0664, self, ignored},
      {"another user's", 0644, 501, ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != self && self != 0) continue;  // only root can give a file away
    for (const auto& [name, content] : {std::pair{kStoredListName, makeList(10003)},
                                        std::pair{kRecordName, std::string(R"({"checked":"2025-03-14T09:26:53Z"})")}}) {
      // Replaced, not rewritten: the case before may have left it read-only.
      ::unlink(engine_.dataFile(name).c_str());
      ASSERT_TRUE(put(engine_.dataFile(name), content, c.mode));
      ASSERT_EQ(::chown(engine_.dataFile(name).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(status(), c.want);
  }
}

TEST_F(StatusTest, UnreadableHostsFilesAreErrors) {
  put(engine_.hostsPath, std::string(kUserHosts) + "# BEGIN TARVO VELMAR DNS v2\n");
  EXPECT_EQ(status(), "error: marcadores Tarvo modificados: no se sobrescribe hosts");
  ::unlink(engine_.hostsPath.c_str());
  EXPECT_EQ(status(), "error: lstat " + engine_.hostsPath + ": no such file or directory");
}

}  // namespace
}  // namespace tarvo
