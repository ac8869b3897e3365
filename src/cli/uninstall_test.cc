#include "cli/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil/files.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr char kBlock[] =
    "\n# BEGIN TARVO VELMAR DNS v1\n"
    "0.0.0.0 ads.example.com\n:: ads.example.com\n"
    "# END TARVO VELMAR DNS v1\n";
constexpr char kUserHosts[] = "127.0.0.1 localhost\n";

// A machine in a temporary directory: hosts file, support and data
// directories, application bundle, job definition files, a console device,
// and a fake service manager that appends each argument vector to a log.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace();
    ASSERT_FALSE(scratch_->root.empty());
    for (const char* d : {"etc", "bin", "LaunchAgents", "LaunchDaemons", "support/data",
                          "Applications/Tarvo Velmar.app/Contents", "Applications/Other.app",
                          "elsewhere"})
      fs::create_directories(path(d));
    write("etc/hosts", std::string(kUserHosts) + kBlock);
    write("support/data/hosts.txt", "list");
    write("support/data/.lock", "");
    write("Applications/Tarvo Velmar.app/Contents/Info.plist", "app");
    write("LaunchAgents/agent.plist", "agent");
    write("LaunchDaemons/daemon.plist", "daemon");
    write("elsewhere/keep", "keep");
    // A link inside the support directory must not lead the deletion out.
    fs::create_directory_symlink(path("elsewhere"), path("support/data/link"));
    write("console", "");
    fakeServiceManager(0);
    // Notes whether the job files were already gone when it ran.
    write("bin/reload", "#!/bin/sh\nif [ -e '" + path("LaunchDaemons/daemon.plist") +
                            "' ]; then w=before; else w=after; fi\necho \"$* $w\" >> '" +
                            path("launchctl.log") + "'\n");
    ASSERT_EQ(::chmod(path("bin/reload").c_str(), 0755), 0);

    profile_.hostsPath = path("etc/hosts");
    profile_.supportDir = path("support");
    profile_.dataDir = path("support/data");
    profile_.serviceStops = {
        {path("bin/launchctl"), {"bootout", "system", path("LaunchDaemons/daemon.plist")}}};
    profile_.consoleDevice = path("console");
    profile_.agentStopProgram = path("bin/launchctl");
    profile_.agentTargetFormat = "gui/%d/com.halvren.tarvo-velmar.menubar";
    profile_.serviceFiles = {path("LaunchAgents/agent.plist"), path("LaunchDaemons/daemon.plist")};
    profile_.serviceReloads = {{path("bin/reload"), {"daemon-reload"}}};
    profile_.appBundle = path("Applications/Tarvo Velmar.app");

    engine_.hostsPath = profile_.hostsPath;
    engine_.dataDir = profile_.dataDir;
    engine_.flush = [this]() -> Status {
      ++flushes_;
      if (!flushError_.empty()) return fail(flushError_);
      return {};
    };
  }
  void TearDown() override { scratch_.reset(); }

  std::string path(const std::string& name) const { return scratch_->path(name); }
  void write(const std::string& name, const std::string& content) {
    ASSERT_TRUE(testutil::put(path(name), content));
  }
  std::string read(const std::string& name) const { return testutil::contentOf(path(name)); }
  bool exists(const std::string& name) const { return testutil::exists(path(name)); }
  void fakeServiceManager(int exitStatus) {
    write("bin/launchctl", "#!/bin/sh\necho \"$*\" >> '" + path("launchctl.log") + "'\nexit " +
                               std::to_string(exitStatus) + "\n");
    ASSERT_EQ(::chmod(path("bin/launchctl").c_str(), 0755), 0);
  }
  // Whether the test may give the console to `uid`; only root can.
  bool consoleOwnedBy(uid_t uid) { return ::chown(path("console").c_str(), uid, 0) == 0; }

  std::string daemonStop() const {
    return "bootout system " + path("LaunchDaemons/daemon.plist") + "\n";
  }
  static constexpr char kReload[] = "daemon-reload after\n";
  void expectAllRemoved() {
    for (const char* gone : {"LaunchAgents/agent.plist", "LaunchDaemons/daemon.plist",
                             "Applications/Tarvo Velmar.app", "support"})
      EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_TRUE(exists("Applications/Other.app"));
    EXPECT_EQ(read("elsewhere/keep"), "keep");
  }
  void expectNothingStoppedOrRemoved() {
    EXPECT_FALSE(exists("launchctl.log"));
    for (const char* kept : {"LaunchAgents/agent.plist", "LaunchDaemons/daemon.plist",
                             "Applications/Tarvo Velmar.app/Contents/Info.plist",
                             "support/data/hosts.txt"})
      EXPECT_TRUE(exists(kept)) << kept;
  }

  std::optional<testutil::ScratchDir> scratch_;
  Profile profile_;
  Engine engine_;
  int flushes_ = 0;
  std::string flushError_;
};

TEST_F(UninstallTest, RemovesEverythingAndStopsTheConsoleUsersAgent) {
  if (!consoleOwnedBy(501)) GTEST_SKIP() << "needs root to give the console to uid 501";

  ASSERT_TRUE(runUninstall(engine_, profile_).has_value());

  EXPECT_EQ(read("etc/hosts"), kUserHosts);
  EXPECT_EQ(flushes_, 1);
  EXPECT_EQ(read("launchctl.log"),
            daemonStop() + "bootout gui/501/com.halvren.tarvo-velmar.menubar\n" + kReload);
  expectAllRemoved();
}

TEST_F(UninstallTest, AgentIsLeftAloneWithoutAConsoleUser) {
  if (!consoleOwnedBy(0)) GTEST_SKIP() << "needs root to give the console to uid 0";
  // A link to a console owned by 501 is followed to its target.
  write("console501", "");
  ASSERT_EQ(::chown(path("console501").c_str(), 501, 0), 0);
  fs::create_symlink(path("console501"), path("consolelink"));

  struct Case {
    const char* what;
    std::string device;
    std::string agentStops;
  } cases[] = {
      {"console owned by root", path("console"), ""},
      {"console missing", path("no-console"), ""},
      {"no console on this platform", "", ""},
      {"link to a console owned by 501", path("consolelink"),
       "bootout gui/501/com.halvren.tarvo-velmar.menubar\n"},
  };
  for (const Case& c : cases) {
    fs::remove(path("launchctl.log"));
    profile_.consoleDevice = c.device;
    ASSERT_TRUE(runUninstall(engine_, profile_).has_value()) << c.what;
    EXPECT_EQ(read("launchctl.log"), daemonStop() + c.agentStops + kReload) << c.what;
  }
}

// The second run finds nothing to remove and a service manager that fails
// or is not there at all; neither stops it.
TEST_F(UninstallTest, RunsAgainAfterEverythingIsGone) {
  ASSERT_TRUE(runUninstall(engine_, profile_).has_value());
  expectAllRemoved();

  fakeServiceManager(1);
  ASSERT_TRUE(runUninstall(engine_, profile_).has_value());
  profile_.serviceStops[0].program = path("bin/missing");
  profile_.agentStopProgram = path("bin/missing");
  ASSERT_TRUE(runUninstall(engine_, profile_).has_value());

  EXPECT_EQ(read("etc/hosts"), kUserHosts);
  EXPECT_EQ(flushes_, 3);
  expectAllRemoved();
}

// A service manager that never answers is killed at the deadline, and the
// sequence goes on as after any other failed service command.
TEST_F(UninstallTest, HangingServiceCommandsAreKilledAtTheDeadline) {
  write("bin/hang", "#!/bin/sh\necho \"$*\" >> '" + path("launchctl.log") + "'\nexec sleep 1000\n");
  ASSERT_EQ(::chmod(path("bin/hang").c_str(), 0755), 0);
  profile_.serviceStops[0].program = path("bin/hang");
  profile_.serviceReloads[0].program = path("bin/hang");
  profile_.consoleDevice = "";

  ASSERT_TRUE(runUninstall(engine_, profile_, std::chrono::seconds(1)).has_value());
  EXPECT_EQ(read("launchctl.log"), daemonStop() + "daemon-reload\n");
  expectAllRemoved();
}

TEST_F(UninstallTest, DirectoryWithContentAtAJobFileStopsTheSequence) {
  for (const char* file : {"LaunchAgents/agent.plist", "LaunchDaemons/daemon.plist"}) {
    SCOPED_TRACE(file);
    TearDown();
    SetUp();
    fs::remove(path(file));
    fs::create_directories(path(std::string(file) + "/inner"));

    auto result = runUninstall(engine_, profile_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "remove " + path(file) + ": directory not empty");
    EXPECT_TRUE(exists(std::string(file) + "/inner"));
    EXPECT_TRUE(exists("LaunchDaemons/daemon.plist"));
    EXPECT_TRUE(exists("Applications/Tarvo Velmar.app/Contents/Info.plist"));
    EXPECT_TRUE(exists("support/data/hosts.txt"));
    // Protection was already off and the daemon already stopped.
    EXPECT_EQ(read("etc/hosts"), kUserHosts);
    EXPECT_TRUE(read("launchctl.log").starts_with(daemonStop()));
  }
}

TEST_F(UninstallTest, DamagedMarkersStopEverything) {
  const std::string damaged = std::string(kUserHosts) + "# BEGIN TARVO VELMAR DNS v2\n";
  write("etc/hosts", damaged);

  auto result = runUninstall(engine_, profile_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "marcadores Tarvo modificados: no se sobrescribe hosts");
  EXPECT_EQ(read("etc/hosts"), damaged);
  EXPECT_EQ(flushes_, 0);
  expectNothingStoppedOrRemoved();
}

TEST_F(UninstallTest, FailedFlushStopsEverythingAfterTheBlockIsGone) {
  flushError_ = "exit status 1";

  auto result = runUninstall(engine_, profile_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "hosts aplicado; no se pudo vaciar la caché DNS: exit status 1");
  EXPECT_EQ(read("etc/hosts"), kUserHosts);
  expectNothingStoppedOrRemoved();
}

}  // namespace
}  // namespace tarvo
