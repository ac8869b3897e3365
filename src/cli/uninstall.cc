#include "cli/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/protection.h"
#include "fileguard/remove_tree.h"
#include "process/process.h"

namespace tarvo {

namespace {

// Stopping a job that is not loaded, or a service manager that is not there
// or hangs, must not keep the product from being removed.
void runIgnoringOutcome(const Command& command, std::chrono::nanoseconds deadline) {
  (void)runCommand(command, deadline);
}

// agentTargetFormat with every "%d" replaced by `uid` in decimal.
std::string agentTarget(std::string target, unsigned uid) {
  const std::string id = std::to_string(uid);
  for (auto at = target.find("%d"); at != std::string::npos; at = target.find("%d", at + id.size()))
    target.replace(at, 2, id);
  return target;
}

void stopConsoleAgent(FileSystem& fs, const Profile& profile, std::chrono::nanoseconds deadline) {
  if (profile.consoleDevice.empty() || profile.agentStopProgram.empty()) return;
  struct stat st;
  if (fs.stat(profile.consoleDevice.c_str(), &st) != 0) return;
  // Nobody is logged in at the console when root owns it: no agent runs.
  if (st.st_uid == 0) return;
  runIgnoringOutcome({profile.agentStopProgram, {"bootout", agentTarget(profile.agentTargetFormat, st.st_uid)}},
                     deadline);
}

}  // namespace

Status runUninstall(const Engine& engine, const Profile& profile, std::chrono::nanoseconds deadline) {
  // Booting out the agent ends its whole process group, which holds a run
  // its application started. A session rather than a group alone: outside
  // the terminal's foreground group a write to the terminal could stop the
  // run. A group leader, such as a command a shell started, stays as it is.
  if (!profile.agentStopProgram.empty()) (void)::setsid();

  if (Status off = switchProtection(engine, false); !off) return off;

  FileSystem& fs = *engine.fs;
  for (const Command& stop : profile.serviceStops) runIgnoringOutcome(stop, deadline);
  stopConsoleAgent(fs, profile, deadline);

  for (const std::string& file : profile.serviceFiles) {
    const int err = removeEntry(fs, file);
    if (err != 0 && err != ENOENT) return fail(systemError("remove", file, err));
  }
  for (const Command& reload : profile.serviceReloads) runIgnoringOutcome(reload, deadline);
  for (const std::string* tree : {&profile.appBundle, &profile.supportDir}) {
    if (tree->empty()) continue;
    if (Status removed = removeTree(fs, *tree); !removed) return removed;
  }
  return {};
}

}  // namespace tarvo
