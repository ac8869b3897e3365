// The hosts file's replacement, the one way the tool writes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/large_array.h"

namespace tarvo {

// How many times a run reads, builds and writes the hosts file in all while
// other programs keep changing it.
inline constexpr int kHostsAttempts = 3;

// The hosts file as one try read it.
class HostsFile {
 public:
  HostsFile(const std::string& path, std::string_view content, bool unchangeable)
      : unchangeable_(unchangeable), path_(&path), content_(content) {}
  std::string_view content() const { return content_; }
  // "archivo protegido contra cambios: <path>" when no rename can replace
  // the file (sys::kUnchangeableFlags). A build that writes other files asks
  // before its first write; rewriteHosts asks in any case.
  Status ensureReplaceable() const;

 private:
  bool unchangeable_;
  const std::string* path_;
  std::string_view content_;
};

// What a try makes of the hosts file: the new content, or `keep` it.
struct NewHosts {
  bool keep = false;
  LargeString content{};
};

using BuildHosts = std::function<Result<NewHosts>(const HostsFile& hosts)>;

// Reads the hosts file, has `build` make its new content, and writes that to
// a temporary file, renamed over the hosts file unless the path no longer
// shows the file read: then another program changed it, and the run reads it
// again, kHostsAttempts times in all, then fails with "hosts modificado por
// otro programa durante la escritura". A line another program writes after
// that last look may be lost, as with every program that replaces the file.
// The new file gets the old one's nine permission bits, each extended
// attribute the kernel lets the tool set, its access list among them (or
// none, not one inherited from the directory) but never security.capability;
// and last its owner and group, so that changing a file's owner is the one
// privilege this takes.
Status rewriteHosts(const Engine& engine, const BuildHosts& build);

}  // namespace tarvo
