// Every built-in path, command and address of the tool lives in one platform
// profile. Both profiles are always compiled and tested; the one the program
// uses is chosen at build time (TARVO_PROFILE, the host's by default).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"

namespace tarvo {

struct Profile {
  std::string hostsPath;
  std::string supportDir;  // removed whole by uninstall; parent of dataDir
  std::string dataDir;
  // A group that may also write the directories above supportDir when root
  // owns them (checkRootOnlyPath).
  std::optional<gid_t> ancestorWriterGroup;
  // The list server: the list is fetched from listUrlFor(listHost), and the
  // managed block never sends this name to 0.0.0.0.
  std::string listHost;
  // Loaded by the download process alone; the tool does not link it.
  std::string curlLibrary;
  // The system account of the download's own, used where it exists; empty
  // or missing, the download runs as nobody.
  std::string downloadAccount;
  std::vector<Command> flushCommands;  // run in order; none means nothing to flush

  // Uninstall: commands that stop the scheduled jobs (outcome ignored), the
  // per-user agent stopped for the console's owner, the service definition
  // files removed one path each, the commands that make the service manager
  // forget them (outcome ignored), and the trees removed whole.
  std::vector<Command> serviceStops;
  std::string consoleDevice;      // empty: there is no per-user agent
  std::string agentStopProgram;   // run as: program "bootout" <agent target>
  std::string agentTargetFormat;  // "%d" stands for the console owner's uid
  std::vector<std::string> serviceFiles;
  std::vector<Command> serviceReloads;
  std::string appBundle;          // empty: no application bundle

  // A package manager's record that it installed the tool, whose files are
  // then the package's to remove, and the command that removes them (for
  // the user to run). Empty: no package install is known.
  std::string packageRecord;
  std::string packagePurge;
};

// https://<host>/tarvo-velmar/hosts.txt
std::string listUrlFor(const std::string& host);

Profile macosProfile(const std::string& listHost);
// `unitDir`: the directory the build installs the systemd units into.
Profile linuxProfile(const std::string& listHost, const std::string& unitDir);

// The profile this binary was built with (TARVO_PROFILE), with the build's
// list host and unit directory.
const Profile& hostProfile();

}  // namespace tarvo
