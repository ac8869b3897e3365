#include "platform/profile.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

std::vector<std::string> argv(const Command& c) {
  std::vector<std::string> v{c.program};
  v.insert(v.end(), c.args.begin(), c.args.end());
  return v;
}

// The macOS values are the product's published paths and commands: pinned
// here so that an edit cannot drift from them.
TEST(ProfileTest, MacosValuesArePinned) {
  Profile p = macosProfile("listas.tarvo-velmar.example");
  EXPECT_EQ(p.hostsPath, "/private/etc/hosts");
  EXPECT_EQ(p.supportDir, "/Library/Application Support/Tarvo Velmar");
  EXPECT_EQ(p.dataDir, "/Library/Application Support/Tarvo Velmar/Data");
  EXPECT_EQ(p.listUrl, "https://listas.tarvo-velmar.example/tarvo-velmar/hosts.txt");
  EXPECT_EQ(p.curlLibrary, "/usr/lib/libcurl.4.dylib");
  EXPECT_EQ(p.zlibLibrary, "/usr/lib/libz.1.dylib");
  ASSERT_EQ(p.flushCommands.size(), 2u);
  EXPECT_EQ(argv(p.flushCommands[0]), (std::vector<std::string>{"/usr/bin/dscacheutil", "-flushcache"}));
  EXPECT_EQ(argv(p.flushCommands[1]),
            (std::vector<std::string>{"/usr/bin/killall", "-HUP", "mDNSResponder"}));
  ASSERT_EQ(p.serviceStops.size(), 1u);
  EXPECT_EQ(argv(p.serviceStops[0]),
            (std::vector<std::string>{"/bin/launchctl", "bootout", "system",
                                      "/Library/LaunchDaemons/com.halvren.tarvo-velmar.update.plist"}));
  EXPECT_EQ(p.consoleDevice, "/dev/console");
  EXPECT_EQ(p.agentStopProgram, "/bin/launchctl");
  EXPECT_EQ(p.agentTargetFormat, "gui/%d/com.halvren.tarvo-velmar.menubar");
  EXPECT_EQ(p.serviceFiles,
            (std::vector<std::string>{"/Library/LaunchAgents/com.halvren.tarvo-velmar.menubar.plist",
                                      "/Library/LaunchDaemons/com.halvren.tarvo-velmar.update.plist"}));
  EXPECT_EQ(p.appBundle, "/Applications/Tarvo Velmar.app");
  EXPECT_TRUE(p.serviceReloads.empty());
}

TEST(ProfileTest, LinuxValues) {
  Profile p = linuxProfile("example.org", "/usr/lib/systemd/system");
  EXPECT_EQ(p.hostsPath, "/etc/hosts");
  EXPECT_EQ(p.supportDir, "/var/lib/tarvo-velmar");
  EXPECT_EQ(p.dataDir, "/var/lib/tarvo-velmar/data");
  EXPECT_EQ(p.listUrl, "https://example.org/tarvo-velmar/hosts.txt");
  EXPECT_EQ(p.curlLibrary, "libcurl.so.4");
  EXPECT_EQ(p.zlibLibrary, "libz.so.1");
  EXPECT_TRUE(p.flushCommands.empty());
  ASSERT_EQ(p.serviceStops.size(), 1u);
  EXPECT_EQ(argv(p.serviceStops[0]),
            (std::vector<std::string>{"/usr/bin/systemctl", "disable", "--now", "tarvo-velmar-update.timer",
                                      "tarvo-velmar-dnsmasq.path"}));
  EXPECT_EQ(p.serviceFiles,
            (std::vector<std::string>{"/usr/lib/systemd/system/tarvo-velmar-update.timer",
                                      "/usr/lib/systemd/system/tarvo-velmar-update.service",
                                      "/usr/lib/systemd/system/tarvo-velmar-dnsmasq.path",
                                      "/usr/lib/systemd/system/tarvo-velmar-dnsmasq.service",
                                      "/var/lib/systemd/timers/stamp-tarvo-velmar-update.timer"}));
  // The failed state is reset after the reload: only then are the units
  // gone whose files were removed.
  ASSERT_EQ(p.serviceReloads.size(), 2u);
  EXPECT_EQ(argv(p.serviceReloads[0]), (std::vector<std::string>{"/usr/bin/systemctl", "daemon-reload"}));
  EXPECT_EQ(argv(p.serviceReloads[1]),
            (std::vector<std::string>{"/usr/bin/systemctl", "reset-failed", "tarvo-velmar-update.timer",
                                      "tarvo-velmar-update.service", "tarvo-velmar-dnsmasq.path",
                                      "tarvo-velmar-dnsmasq.service"}));
  EXPECT_TRUE(p.consoleDevice.empty());
  EXPECT_TRUE(p.appBundle.empty());
}

TEST(ProfileTest, DataDirLiesInsideSupportDir) {
  for (const Profile& p : {macosProfile("h"), linuxProfile("h", "/etc/systemd/system")})
    EXPECT_EQ(p.dataDir.rfind(p.supportDir + "/", 0), 0u) << p.dataDir;
}

TEST(ProfileTest, HostProfileIsTheBuildsWithBuildTimeHost) {
#if TARVO_PROFILE_MACOS
  EXPECT_EQ(hostProfile().hostsPath, "/private/etc/hosts");
#else
  EXPECT_EQ(hostProfile().hostsPath, "/etc/hosts");
#endif
  EXPECT_EQ(hostProfile().listUrl.rfind("https://", 0), 0u);
  EXPECT_TRUE(hostProfile().listUrl.ends_with("/tarvo-velmar/hosts.txt"));
}

}  // namespace
}  // namespace tarvo
