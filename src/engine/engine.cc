#include "engine/engine.h"

#include <unistd.h>

#include "platform/path.h"

namespace tarvo {

std::string Engine::dataFile(std::string_view name) const { return joinPath(dataDir, name); }

Result<FileContent> readStoredFile(const Engine& engine, std::string_view name, std::int64_t limit) {
  const std::string path = engine.dataFile(name);
  Result<FileContent> file = readRegular(*engine.fs, path, limit);
  if (!file) return file;
  // Root's files are the ones every user's status must show. The running
  // user adds nothing when that is root, and an ordinary user's own file
  // shows them nothing they could not have written themselves.
  const bool ownOwner = file->identity.owner == 0 || file->identity.owner == ::geteuid();
  if (!ownOwner || (file->identity.mode & 022) != 0) return fail("archivo no fiable: " + path);
  return file;
}

Status retryWhileHostsChanged(const std::function<Result<Replaced>()>& attempt) {
  for (int n = 0; n < kHostsAttempts; ++n) {
    Result<Replaced> r = attempt();
    if (!r) return fail(r.error());
    if (*r == Replaced::yes) return {};
  }
  return fail("hosts modificado por otro programa durante la escritura");
}

}  // namespace tarvo
