#include "cli/cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/status_report.h"
#include "formats/hosts_block.h"
#include "testutil/engine_fixture.h"
#include "testutil/files.h"
#include "testutil/time_zone.h"

namespace tarvo {
namespace {

using testutil::contentOf;
using testutil::exists;
using testutil::kMarch14;
using testutil::makeList;
using testutil::put;
using testutil::statOf;
using testutil::ZoneForTest;
using Lines = std::vector<std::string>;

constexpr char kUserHosts[] = "127.0.0.1 localhost\n";
constexpr char kUsage[] = "Uso: tarvo-velmar status|on|off|update|scheduled|uninstall\n";
constexpr char kListUrl[] = "https://listas.example/tarvo-velmar/hosts.txt";
constexpr char kRefused[] = "Tarvo Velmar: instalado por un paquete: desinstale con apt purge tarvo-velmar\n";
constexpr char kUnknown[] = "Acción desconocida\n";
constexpr char kNotAdmin[] = "Esta acción requiere autorización de administrador.\n";
constexpr char kKeep[] = "Se conserva la protección y la última lista válida disponible.\n";
constexpr char kDamaged[] = "marcadores Tarvo modificados: no se sobrescribe hosts";

// The front end with everything around it captured: each output line as
// one sink call, the download and the uninstall sequence as fakes.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { makeEngine(false); }

  void makeEngine(bool safe) {
    safe ? dir_.emplace(testutil::makeSafeDir()) : dir_.emplace();
    if (dir_->root.empty()) return;
    engine_ = Engine{dir_->path("hosts"), dir_->path("support/Data"), [this]() -> Status {
                       ++flushes_;
                       return {};
                     }};
    put(engine_.hostsPath, kUserHosts);
  }

  int run(const std::vector<std::string>& args, unsigned uid = 0) {
    CliDeps deps;
    deps.engine = engine_;
    deps.effectiveUid = uid;
    deps.fetchList = [this]() -> Result<DomainList> {
      ++fetches_;
      if (outOfMemory_) throw std::bad_alloc();
      if (!fetched_) return fail(fetched_.error());
      return validateList(*fetched_);
    };
    deps.uninstall = [this](const Engine& engine) -> Status {
      if (outOfMemory_) throw std::bad_alloc();
      uninstalledWith_ = engine.hostsPath;
      return uninstallResult_;
    };
    deps.now = [] { return kMarch14; };
    deps.listUrl = kListUrl;
    deps.packageRecord = packageRecord_;
    deps.packagePurge = "apt purge tarvo-velmar";
    deps.out = [this](std::string_view line) {
      out_.emplace_back(line);
      lockHeldAtOutput_ = lockHeld();
      return outError_;
    };
    deps.err = [this](std::string_view line) {
      err_.emplace_back(line);
      lockHeldAtError_ = lockHeld();
      return 0;
    };
    out_.clear();
    err_.clear();
    return runCli(args, deps);
  }

  // Whether some open file description holds the lock.
  bool lockHeld() const {
    const int fd = ::open(engine_.dataFile(kLockName).c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  std::string completion(const std::string& word) const {
    return "Tarvo Velmar: " + word + " completado · 2025-03-14T09:26:53Z\n";
  }

  ZoneForTest zone_{"UTC0"};
  std::optional<testutil::ScratchDir> dir_;
  Engine engine_;
  Lines out_, err_;
  int flushes_ = 0;
  int fetches_ = 0;
  Result<std::string> fetched_ = makeList(10000, "nueva.example");
  std::string uninstalledWith_;
  Status uninstallResult_;
  bool lockHeldAtOutput_ = false;
  bool lockHeldAtError_ = false;
  bool outOfMemory_ = false;  // the download and the uninstall run out of memory
  int outError_ = 0;          // what writing to standard output fails with
  std::string packageRecord_;
};

TEST_F(CliTest, NotExactlyOneArgumentIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"on", "off"}, {"status", "status"}, {"", ""}}) {
    for (unsigned uid : {0u, 1000u}) {
      EXPECT_EQ(run(args, uid), 2);
      EXPECT_EQ(err_, Lines{kUsage});
      EXPECT_EQ(out_, Lines{});
    }
  }
}

TEST_F(CliTest, UnknownWordsAreRefusedBeforeThePrivilegeTest) {
  for (const char* word : {"ON", "Status", "", "on ", " off", "update\n", "desinstalar", "--HELP",
                           "-v", "--version=1", "Help", "-help", "--", "-"}) {
    for (unsigned uid : {0u, 1000u}) {
      SCOPED_TRACE(word);
      EXPECT_EQ(run({word}, uid), 2);
      EXPECT_EQ(err_, Lines{kUnknown});
      EXPECT_EQ(out_, Lines{});
    }
  }
  EXPECT_FALSE(exists(engine_.dataDir));
  EXPECT_EQ(fetches_, 0);
}

// Help and version answer anyone, on standard output, and touch nothing;
// with a second word they are usage errors like any other. Help is the usage
// line, one line for each action saying whether it needs root, and where
// the manual is; the version's second line is the list's URL.
TEST_F(CliTest, HelpAndVersionAnswerAnyUser) {
  const std::string help = std::string(kUsage) +
                           "  status     muestra el estado de la protección (cualquier usuario)\n"
                           "  on         activa la protección (requiere administrador)\n"
                           "  off        desactiva la protección (requiere administrador)\n"
                           "  update     descarga la lista y la aplica (requiere administrador)\n"
                           "  scheduled  como update; la usa la tarea diaria (requiere administrador)\n"
                           "  uninstall  desactiva la protección y borra tareas y datos (requiere administrador)\n"
                           "Manual: man 1 tarvo-velmar\n";
  const std::string version = std::string("tarvo-velmar ") + TARVO_VERSION + "\n" + kListUrl + "\n";
  const struct {
    const char* word;
    std::string out;
  } cases[] = {
      {"--help", help}, {"-h", help}, {"help", help},
      {"--version", version}, {"-V", version}, {"version", version},
  };
  for (const auto& c : cases) {
    for (unsigned uid : {0u, 1000u}) {
      SCOPED_TRACE(c.word);
      EXPECT_EQ(run({c.word}, uid), 0);
      EXPECT_EQ(out_, Lines{c.out});
      EXPECT_EQ(err_, Lines{});
      EXPECT_EQ(run({c.word, "status"}, uid), 2);
      EXPECT_EQ(err_, Lines{kUsage});
    }
  }
  EXPECT_EQ(fetches_, 0);
  EXPECT_FALSE(exists(engine_.dataDir));
}

TEST_F(CliTest, EveryStateChangingActionNeedsRoot) {
  const struct stat before = statOf(engine_.hostsPath);
  for (const char* word : {"on", "off", "update", "scheduled", "uninstall"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(run({word}, 501), 1);
    EXPECT_EQ(err_, Lines{kNotAdmin});
    EXPECT_EQ(out_, Lines{});
  }
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(flushes_, 0);
  EXPECT_EQ(uninstalledWith_, "");
  EXPECT_FALSE(exists(engine_.dataDir));
  EXPECT_EQ(statOf(engine_.hostsPath).st_ino, before.st_ino);
}

// An install whose package manager has a record of it is the package's to
// remove: uninstall changes nothing, not even the data directory, and says
// how. Only a record that is there counts; one that cannot be looked up
// stops the run as well.
TEST_F(CliTest, UninstallLeavesAPackageInstallAlone) {
  packageRecord_ = dir_->path("tarvo-velmar.list");
  ASSERT_TRUE(put(packageRecord_, "/usr/bin/tarvo-velmar\n"));
  const struct stat before = statOf(engine_.hostsPath);
  EXPECT_EQ(run({"uninstall"}), 1);
  EXPECT_EQ(err_, Lines{kRefused});
  EXPECT_EQ(out_, Lines{});
  EXPECT_EQ(run({"uninstall"}, 501), 1);
  EXPECT_EQ(err_, Lines{kNotAdmin});
  EXPECT_EQ(uninstalledWith_, "");
  EXPECT_EQ(flushes_, 0);
  EXPECT_FALSE(exists(dir_->path("support")));
  EXPECT_EQ(statOf(engine_.hostsPath).st_ino, before.st_ino);

  // Not a package install: the run goes on to the lock, which refuses the
  // scratch directory's /tmp ancestor.
  for (const std::string& absent : {dir_->path("other.list"), dir_->path("hosts/x.list")}) {
    packageRecord_ = absent;
    EXPECT_EQ(run({"uninstall"}), 1);
    ASSERT_EQ(err_.size(), 1u);
    EXPECT_TRUE(err_[0].starts_with("Tarvo Velmar: directorio ")) << err_[0];
  }
  packageRecord_ = std::string(300, 'x');
  EXPECT_EQ(run({"uninstall"}), 1);
  EXPECT_EQ(err_, Lines{"Tarvo Velmar: lstat " + packageRecord_ + ": file name too long\n"});
  EXPECT_FALSE(exists(dir_->path("support")));
}

TEST_F(CliTest, StatusRunsForAnyUserWithoutTheDataDirectory) {
  EXPECT_EQ(run({"status"}, 501), 0);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0], status(engine_).value() + "\n");
  EXPECT_TRUE(out_[0].starts_with("OFF · Protección desactivada\n\n"));
  EXPECT_EQ(err_, Lines{});
  EXPECT_FALSE(exists(engine_.dataDir));

  put(engine_.hostsPath, std::string(kUserHosts) + "# END TARVO VELMAR\n");
  EXPECT_EQ(run({"status"}, 501), 1);
  EXPECT_EQ(err_, Lines{std::string("Tarvo Velmar: ") + kDamaged + "\n"});
  EXPECT_EQ(out_, Lines{});
}

TEST_F(CliTest, AFailedDownloadEndsBeforeTheLock) {
  fetched_ = fail(R"(Get "https://listas.example/tarvo-velmar/hosts.txt": dial tcp: connection refused)");
  for (const char* word : {"update", "scheduled"}) {
    EXPECT_EQ(run({word}), 1);
    EXPECT_EQ(err_, Lines{"2025-03-14T09:26:53Z No se pudo descargar la lista: Get "
                          "\"https://listas.example/tarvo-velmar/hosts.txt\": dial tcp: connection "
                          "refused · se conserva la lista válida anterior\n"});
    EXPECT_EQ(out_, Lines{});
  }
  EXPECT_EQ(fetches_, 2);
  EXPECT_FALSE(exists(engine_.dataDir));
  EXPECT_FALSE(exists(dir_->path("support")));
}

// The scratch directory lies in /tmp, which the lock refuses as an ancestor.
TEST_F(CliTest, AFailedLockGivesTheFailureLineAndForUpdatesTheKeepLine) {
  EXPECT_EQ(run({"update"}), 1);
  ASSERT_EQ(err_.size(), 2u);
  EXPECT_TRUE(err_[0].starts_with("Tarvo Velmar: directorio ")) << err_[0];
  EXPECT_EQ(err_[1], kKeep);
  EXPECT_EQ(run({"on"}), 1);
  ASSERT_EQ(err_.size(), 1u);
  EXPECT_TRUE(err_[0].starts_with("Tarvo Velmar: directorio ")) << err_[0];
  EXPECT_EQ(out_, Lines{});
  EXPECT_EQ(contentOf(engine_.hostsPath), kUserHosts);
}

// Runs that take the lock need a data directory the walk trusts.
class LockedCliTest : public CliTest {
 protected:
  void SetUp() override {
    if (const std::string why = testutil::whyNoSafeDir(); !why.empty()) GTEST_SKIP() << why;
    makeEngine(true);
    ASSERT_FALSE(dir_->root.empty());
  }
};

TEST_F(LockedCliTest, SuccessPrintsTheCompletionLineWhileHoldingTheLock) {
  EXPECT_EQ(run({"on"}), 0);
  EXPECT_EQ(out_, Lines{completion("on")});
  EXPECT_EQ(err_, Lines{});
  EXPECT_TRUE(lockHeldAtOutput_);
  EXPECT_FALSE(lockHeld());
  EXPECT_NE(contentOf(engine_.hostsPath).find(kBeginMarker), std::string::npos);

  EXPECT_EQ(run({"off"}), 0);
  EXPECT_EQ(out_, Lines{completion("off")});
  EXPECT_EQ(contentOf(engine_.hostsPath), kUserHosts);
  EXPECT_EQ(flushes_, 2);
  EXPECT_EQ(statOf(engine_.dataFile(kLockName)).st_mode & 07777, 0600u);
}

// The temporary files that dead runs left beside the hosts file and in the
// data directory go once a run holds the lock, and only then.
TEST_F(LockedCliTest, TemporariesOfDeadRunsGoOnceTheLockIsHeld) {
  ASSERT_EQ(run({"off"}), 0);  // the data directory is there
  const std::string leftovers[] = {dir_->path(".tarvo-write-123"), engine_.dataFile(".tarvo-write-456")};
  for (const std::string& file : leftovers) ASSERT_TRUE(put(file, "a medio escribir"));
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(run({"off"}, 501), 1);
  for (const std::string& file : leftovers) EXPECT_TRUE(exists(file)) << file;
  EXPECT_EQ(run({"off"}), 0);
  for (const std::string& file : leftovers) EXPECT_FALSE(exists(file)) << file;
}

TEST_F(LockedCliTest, UpdateActionsStoreTheDownloadedBody) {
  for (const char* word : {"update", "scheduled"}) {
    fetched_ = makeList(10000 + (word[0] == 's'), "nueva.example");
    EXPECT_EQ(run({word}), 0);
    EXPECT_EQ(out_, Lines{completion(word)});
    EXPECT_EQ(err_, Lines{});
    EXPECT_EQ(contentOf(engine_.dataFile(kStoredListName)), *fetched_);
    EXPECT_TRUE(contentOf(engine_.dataFile(kRecordName)).starts_with(R"({"checked":")"));
  }
}

TEST_F(LockedCliTest, UninstallRunsTheSequenceUnderTheLock) {
  EXPECT_EQ(run({"uninstall"}), 0);
  EXPECT_EQ(uninstalledWith_, engine_.hostsPath);
  EXPECT_EQ(out_, Lines{completion("uninstall")});

  uninstallResult_ = fail("remove /Library/LaunchAgents/x.plist: directory not empty");
  EXPECT_EQ(run({"uninstall"}), 1);
  EXPECT_EQ(err_, Lines{"Tarvo Velmar: remove /Library/LaunchAgents/x.plist: directory not empty\n"});
  EXPECT_EQ(out_, Lines{});
}

// A failure after the lock is reported while the lock is still held; the
// lock goes when the run is over, as at a success.
TEST_F(LockedCliTest, AFailedOperationIsReportedUnderTheLock) {
  put(engine_.hostsPath, std::string(kUserHosts) + "# BEGIN TARVO VELMAR DNS v9\n");
  EXPECT_EQ(run({"off"}), 1);
  EXPECT_EQ(err_, Lines{std::string("Tarvo Velmar: ") + kDamaged + "\n"});
  EXPECT_EQ(out_, Lines{});
  EXPECT_TRUE(lockHeldAtError_);
  EXPECT_FALSE(lockHeld());
}

TEST_F(LockedCliTest, AFailedUpdateAddsTheKeepLine) {
  put(engine_.hostsPath, std::string(kUserHosts) + "# BEGIN TARVO VELMAR DNS v9\n");
  EXPECT_EQ(run({"scheduled"}), 1);
  EXPECT_EQ(err_, (Lines{std::string("Tarvo Velmar: ") + kDamaged + "\n", kKeep}));
  EXPECT_EQ(out_, Lines{});
  EXPECT_FALSE(exists(engine_.dataFile(kStoredListName)));
}

// Standard output that cannot be written (a full disk, a reader gone) fails
// the run with a line on standard error, but what the action did stands: no
// keep line after an update.
TEST_F(LockedCliTest, LostOutputIsAFailureButTheChangeStands) {
  outError_ = ENOSPC;
  const std::string lost = "Tarvo Velmar: no se pudo escribir la salida estándar: no space left on device\n";
  for (const char* word : {"on", "update", "status", "--version", "off"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(run({word}), 1);
    EXPECT_EQ(out_.size(), 1u);
    EXPECT_EQ(err_, Lines{lost});
    if (std::string(word) == "on") {
      EXPECT_NE(contentOf(engine_.hostsPath).find(kBeginMarker), std::string::npos);
    }
  }
  EXPECT_EQ(contentOf(engine_.dataFile(kStoredListName)), *fetched_);
  EXPECT_EQ(contentOf(engine_.hostsPath), kUserHosts);
  EXPECT_FALSE(lockHeld());
}

// Memory running out is a failure like any other: its line (and the keep
// line for the update actions), status 1, and no abort.
TEST_F(LockedCliTest, RunningOutOfMemoryIsAFailureLine) {
  outOfMemory_ = true;
  for (const char* word : {"update", "scheduled", "uninstall"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(run({word}), 1);
    Lines want = {"Tarvo Velmar: memoria insuficiente\n"};
    if (std::string(word) != "uninstall") want.push_back(kKeep);
    EXPECT_EQ(err_, want);
    EXPECT_EQ(out_, Lines{});
    // The uninstall ran out of memory under the lock, which outlives its line.
    if (std::string(word) == "uninstall") {
      EXPECT_TRUE(lockHeldAtError_);
    }
  }
  EXPECT_EQ(contentOf(engine_.hostsPath), kUserHosts);
}

}  // namespace
}  // namespace tarvo
