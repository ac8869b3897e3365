// The hosts file's replacement, the one way the tool writes it.
#pragma once

#include <functional>
#include <string_view>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/large_array.h"

namespace tarvo {

// How many times a run reads, builds and writes the hosts file in all while
// other programs keep changing it.
inline constexpr int kHostsAttempts = 3;

// What a try makes of the hosts file as it read it: the new content, or
// `keep` it.
struct NewHosts {
  bool keep = false;
  LargeString content{};
};

using BuildHosts = std::function<Result<NewHosts>(std::string_view content)>;

// Reads the hosts file, has `build` make its new content, and writes that to
// a temporary file, renamed over the hosts file unless the path no longer
// shows the file read: then another program changed it, and the run reads it
// again, kHostsAttempts times in all, then fails with "hosts modificado por
// otro programa durante la escritura". A line another program writes after
// that last look may be lost, as with every program that replaces the file.
// Before the first write, once in all tries, "archivo protegido contra
// cambios: <path>" if no rename can replace the file (sys::kUnchangeableFlags),
// then `beforeFirstWrite`, which runs also when `build` keeps the file. The
// new file gets the old one's nine permission bits, each extended
// attribute the kernel lets the tool set, its access list among them (or
// none, not one inherited from the directory) but never security.capability;
// and last its owner and group, so that changing a file's owner is the one
// privilege this takes.
Status rewriteHosts(const Engine& engine, const BuildHosts& build,
                    const std::function<Status()>& beforeFirstWrite = {});

}  // namespace tarvo
