#include "engine/engine.h"

#include <unistd.h>

#include <utility>

#include "fileguard/fileguard.h"
#include "platform/path.h"

namespace tarvo {

std::string Engine::dataFile(std::string_view name) const { return joinPath(dataDir, name); }

Result<LargeString> readStoredFile(const Engine& engine, std::string_view name, std::int64_t limit) {
  const std::string path = engine.dataFile(name);
  Result<FileContent> file = readRegular(*engine.fs, path, limit);
  if (!file) return fail(file.error());
  // Root's files are the ones every user's status must show. The running
  // user adds nothing when that is root, and an ordinary user's own file
  // shows them nothing they could not have written themselves.
  const FileIdentity& identity = file->file.identity();
  const bool ownOwner = identity.owner == 0 || identity.owner == ::geteuid();
  if (!ownOwner || (identity.mode & 022) != 0) return fail("archivo no fiable: " + path);
  return std::move(file->data);
}

}  // namespace tarvo
