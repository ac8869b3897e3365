#include "platform/profile.h"

#ifndef TARVO_LIST_HOST
#error "TARVO_LIST_HOST must be set by the build"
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
  p.listUrl = listUrlFor(listHost);
  p.curlLibrary = "/usr/lib/libcurl.4.dylib";
  p.zlibLibrary = "/usr/lib/libz.1.dylib";
  p.flushCommands = {
      {"/usr/bin/dscacheutil", {"-flushcache"}},
      {"/usr/bin/killall", {"-HUP", "mDNSResponder"}},
  };
  p.serviceStops = {
      {"/bin/launchctl",
       {"bootout", "system", "/Library/LaunchDaemons/com.halvren.tarvo-velmar.update.plist"}},
  };
  p.consoleDevice = "/dev/console";
  p.agentStopProgram = "/bin/launchctl";
  p.agentTargetFormat = "gui/%d/com.halvren.tarvo-velmar.menubar";
  p.serviceFiles = {
      "/Library/LaunchAgents/com.halvren.tarvo-velmar.menubar.plist",
      "/Library/LaunchDaemons/com.halvren.tarvo-velmar.update.plist",
  };
  p.appBundle = "/Applications/Tarvo Velmar.app";
  return p;
}

Profile linuxProfile(const std::string& listHost) {
  Profile p;
  p.hostsPath = "/etc/hosts";
  p.supportDir = "/var/lib/tarvo-velmar";
  p.dataDir = "/var/lib/tarvo-velmar/data";
  p.listUrl = listUrlFor(listHost);
  // Found by the dynamic loader in the system's library directories.
  p.curlLibrary = "libcurl.so.4";
  p.zlibLibrary = "libz.so.1";
  // glibc keeps no resolver cache, and nscd and systemd-resolved reload
  // /etc/hosts when it changes: there is nothing to flush.
  p.flushCommands = {};
  p.serviceStops = {
      {"/usr/bin/systemctl", {"disable", "--now", "tarvo-velmar-update.timer"}},
  };
  p.serviceFiles = {
      "/etc/systemd/system/tarvo-velmar-update.timer",
      "/etc/systemd/system/tarvo-velmar-update.service",
  };
  return p;
}

const Profile& hostProfile() {
#if defined(__APPLE__)
  static const Profile profile = macosProfile(TARVO_LIST_HOST);
#else
  static const Profile profile = linuxProfile(TARVO_LIST_HOST);
#endif
  return profile;
}

}  // namespace tarvo
