// The hosts file's replacement, which other programs edit too: read with
// its identity, a new content built from it, refused when the file is
// protected against changes, written to a temporary file that gets the old
// file's rights, and renamed over it unless the file changed meanwhile; then
// tried again from the read. Nothing writes the hosts file in any other way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/large_array.h"

namespace tarvo {

// How many times in all a run reads, builds and writes the hosts file while
// other programs keep changing it.
inline constexpr int kHostsAttempts = 3;

// The hosts file as one try of rewriteHosts read it.
class HostsFile {
 public:
  HostsFile(const std::string& path, std::string_view content, bool unchangeable)
      : unchangeable_(unchangeable), path_(&path), content_(content) {}

  std::string_view content() const { return content_; }
  // Fails with "archivo protegido contra cambios: <path>" when the file is
  // immutable or append-only (on macOS also when it may not be unlinked or
  // is restricted to the system): no rename can replace it. rewriteHosts
  // asks before it writes the file; a build that writes other files first
  // asks before its first write.
  Status ensureReplaceable() const;

 private:
  bool unchangeable_;
  const std::string* path_;
  std::string_view content_;
};

// What a try makes of the hosts file: its new content, or, with `keep`,
// nothing to write.
struct NewHosts {
  bool keep = false;
  LargeString content{};
};

using BuildHosts = std::function<Result<NewHosts>(const HostsFile& hosts)>;

// Reads the hosts file, has `build` make its new content, and replaces the
// file with it through a temporary file in its directory. The new file gets
// the old one's nine permission bits, then each of its extended attributes
// that the kernel lets the tool set, its access list included (or none: not
// one inherited from the directory), but never security.capability (a hosts
// file is no program); its owner and group come last, so that changing a
// file's owner is the only privilege it takes. The path is looked at again
// just before the rename: when it no longer shows the file that was read,
// another program changed it and writing now would undo that change, so the
// run starts over from the read, kHostsAttempts times in all, then fails
// with "hosts modificado por otro programa durante la escritura". A line
// another program writes after that last look may be lost, as with any
// program that replaces the file.
Status rewriteHosts(const Engine& engine, const BuildHosts& build);

}  // namespace tarvo
