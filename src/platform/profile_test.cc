#include "platform/profile.h"

#include "platform/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// Every path a profile names that the tool opens, runs or removes.
std::vector<std::string> pathsOf(const Profile& p) {
  std::vector<std::string> paths = {p.hostsPath, p.supportDir, p.dataDir};
  for (const std::vector<Command>* commands : {&p.flushCommands, &p.serviceStops, &p.serviceReloads})
    for (const Command& c : *commands) paths.push_back(c.program);
  paths.insert(paths.end(), p.serviceFiles.begin(), p.serviceFiles.end());
  for (const std::string* path : {&p.consoleDevice, &p.agentStopProgram, &p.appBundle, &p.packageRecord})
    if (!path->empty()) paths.push_back(*path);
  return paths;
}

// In both profiles: nothing depends on the working directory, the support
// directory, which uninstall removes whole, is the data directory's parent
// (the data directory's walk counts on it), the list comes from the given
// host, and the agent's target takes the console owner's uid and nothing
// else.
TEST(ProfileTest, BothProfilesHoldSoundValues) {
  for (const Profile& p : {macosProfile("lists.example"), linuxProfile("lists.example", "/etc/systemd/system")}) {
    SCOPED_TRACE(p.hostsPath);
    for (const std::string& path : pathsOf(p)) EXPECT_TRUE(path.starts_with("/")) << path;
    EXPECT_EQ(directoryOf(p.dataDir), p.supportDir);
    EXPECT_EQ(p.listHost, "lists.example");
    EXPECT_EQ(listUrlFor(p.listHost), "https://lists.example/tarvo-velmar/hosts.txt");
    const std::string& agent = p.agentTargetFormat;
    if (!agent.empty()) {
      EXPECT_TRUE(agent.find("%d") != std::string::npos && std::ranges::count(agent, '%') == 1) << agent;
    }
  }
}

TEST(ProfileTest, LinuxUnitsLieInTheDirectoryTheBuildInstallsThemInto) {
  for (const std::string& file : linuxProfile("h", "/usr/lib/systemd/system").serviceFiles) {
    if (file.substr(file.rfind('/') + 1).starts_with("tarvo-velmar-")) {
      EXPECT_TRUE(file.starts_with("/usr/lib/systemd/system/")) << file;
    }
  }
}

// The files `make install` puts down for this build: the list that its
// `make uninstall` removes.
std::vector<std::string> installedFiles() {
  const std::string_view start = "set(files ";
  std::ifstream in(TARVO_BUILD_DIR "/uninstall.cmake");
  std::string line;
  while (std::getline(in, line) && !line.starts_with(start)) {
  }
  std::istringstream quoted(line.substr(std::min(line.size(), start.size())));
  std::vector<std::string> files;
  for (std::string file; quoted >> std::quoted(file) && file.starts_with('/');) files.push_back(file);
  return files;
}

// The program's own uninstall removes every file that the build installs
// beside the program and its manual page (which stay): the daily job's
// units, and on macOS the job's log and its rotation. So the profile this
// build chose, with the build's unit directory, matches its install rules.
TEST(ProfileTest, UninstallRemovesEveryServiceFileTheBuildInstalls) {
  const std::vector<std::string>& removed = hostProfile().serviceFiles;
  int checked = 0;
  for (const std::string& file : installedFiles()) {
    const std::string name = file.substr(file.rfind('/') + 1);
    if (name == "tarvo-velmar" || name == "tarvo-velmar.1" || name == "publish-list") continue;
    EXPECT_NE(std::ranges::find(removed, file), removed.end()) << file;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tarvo
