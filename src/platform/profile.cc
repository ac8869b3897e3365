#include "platform/profile.h"

// Unset, the #if below would choose Linux without a word.
#ifndef TARVO_PROFILE_MACOS
#error "TARVO_PROFILE_MACOS must be set by the build (TARVO_PROFILE)"
#endif

namespace tarvo {

std::string listUrlFor(const std::string& host) {
  return "https://" + host + "/tarvo-velmar/hosts.txt";
}

Profile macosProfile(const std::string& listHost) {
  Profile p;
  p.hostsPath = "/private/etc/hosts";
  p.supportDir = "/Library/Application Support/Tarvo Velmar";
  p.dataDir = "/Library/Application Support/Tarvo Velmar/Data";
  // admin, to which macOS gives /Library with mode 775 or 1775 on some
  // releases: its members administer the machine.
  p.ancestorWriterGroup = 80;
  p.listHost = listHost;
  p.curlLibrary = "/usr/lib/libcurl.4.dylib";
  // No downloadAccount: the install makes none here (dscl could, but that
  // is not tried off a Mac), so the download runs as nobody.
  p.flushCommands = {
      {"/usr/bin/dscacheutil", {"-flushcache"}},
      {"/usr/bin/killall", {"-HUP", "mDNSResponder"}},
  };
  // By its service target, which needs no file: a daemon whose file is
  // already gone is stopped all the same.
  const std::string daemonTarget = "system/com.halvren.tarvo-velmar.update";
  p.serviceStops = {
      {"/bin/launchctl", {"bootout", daemonTarget}},
  };
  p.consoleDevice = "/dev/console";
  p.agentStopProgram = "/bin/launchctl";
  p.agentTargetFormat = "gui/%d/com.halvren.tarvo-velmar.menubar";
  // The daily job's log goes too, with its archives and newsyslog's entry.
  p.serviceFiles = {
      "/Library/LaunchAgents/com.halvren.tarvo-velmar.menubar.plist",
      "/Library/LaunchDaemons/com.halvren.tarvo-velmar.update.plist",
      "/private/etc/newsyslog.d/tarvo-velmar.conf",
      "/private/var/log/tarvo-velmar.log",
      "/private/var/log/tarvo-velmar.log.0.bz2",
      "/private/var/log/tarvo-velmar.log.1.bz2",
      "/private/var/log/tarvo-velmar.log.2.bz2",
  };
  // The override that an install for the placeholder host left in
  // launchd's database (launchctl disable) would keep a later install's
  // daemon off.
  p.serviceReloads = {
      {"/bin/launchctl", {"enable", daemonTarget}},
  };
  p.appBundle = "/Applications/Tarvo Velmar.app";
  return p;
}

Profile linuxProfile(const std::string& listHost, const std::string& unitDir) {
  Profile p;
  p.hostsPath = "/etc/hosts";
  p.supportDir = "/var/lib/tarvo-velmar";
  p.dataDir = "/var/lib/tarvo-velmar/data";
  p.listHost = listHost;
  // Found by the dynamic loader in the system's library directories.
  p.curlLibrary = "libcurl.so.4";
  // Made by the package and by make install.
  p.downloadAccount = TARVO_DOWNLOAD_ACCOUNT;
  // glibc keeps no resolver cache; nscd notices the replaced /etc/hosts at
  // once, and systemd-resolved reads it again within 2 seconds and has no
  // command that makes it sooner: there is nothing to flush.
  p.flushCommands = {};
  // The units make install ships: the daily update, and the optional path
  // unit that reloads dnsmasq (stopped in case the administrator enabled it).
  const std::string updateTimer = "tarvo-velmar-update.timer";
  const std::string updateService = "tarvo-velmar-update.service";
  const std::string dnsmasqPath = "tarvo-velmar-dnsmasq.path";
  const std::string dnsmasqService = "tarvo-velmar-dnsmasq.service";
  p.serviceStops = {
      {"/usr/bin/systemctl", {"disable", "--now", updateTimer, dnsmasqPath}},
  };
  p.serviceFiles = {
      unitDir + "/" + updateTimer,
      unitDir + "/" + updateService,
      unitDir + "/" + dnsmasqPath,
      unitDir + "/" + dnsmasqService,
      // Where systemd keeps the timer's last run (Persistent=true). Left
      // behind, it would make a later installation's timer fire at once,
      // without its random delay, to catch up on the days in between.
      TARVO_TIMER_STAMP,
  };
  // Until it reloads, systemd keeps the deleted units loaded; a unit that
  // failed (an update that could not download) stays loaded, "not-found
  // failed", and keeps the system degraded until its failure is reset.
  p.serviceReloads = {
      {"/usr/bin/systemctl", {"daemon-reload"}},
      {"/usr/bin/systemctl", {"reset-failed", updateTimer, updateService, dnsmasqPath, dnsmasqService}},
  };
  p.packageRecord = "/var/lib/dpkg/info/tarvo-velmar.list";
  p.packagePurge = "apt purge tarvo-velmar";
  return p;
}

const Profile& hostProfile() {
#if TARVO_PROFILE_MACOS
  static const Profile profile = macosProfile(TARVO_LIST_HOST);
#else
  static const Profile profile = linuxProfile(TARVO_LIST_HOST, TARVO_SYSTEMD_UNIT_DIR);
#endif
  return profile;
}

}  // namespace tarvo
