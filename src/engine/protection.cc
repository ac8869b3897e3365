#include <sys/stat.h>

#include <cerrno>

#include "engine/engine.h"
#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"

namespace tarvo {

namespace {

// The stored list when it can be read and `read` accepts it, else the
// built-in list; `read` is parseList or countList.
template <class T>
Result<T> storedOrBuiltin(const Engine& engine, Result<T> (*read)(std::string_view)) {
  if (Result<FileContent> stored = readRegular(engine.dataFile(kStoredListName), kMaxListBytes)) {
    if (Result<T> list = read(stored->data)) return list;
  }
  return read(builtinList());
}

}  // namespace

Result<DomainList> Engine::loadList() const { return storedOrBuiltin(*this, parseList); }

Result<std::size_t> Engine::loadListSize() const { return storedOrBuiltin(*this, countList); }

namespace {

// Writes the backup only when no entry of that name exists, of any kind.
Status saveBackupOnce(const std::string& path, const std::string& userContent) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(systemError("lstat", path, errno));
  return atomicWrite(path, userContent, kBackupMode);
}

}  // namespace

Status Engine::switchProtection(bool on) const {
  Result<FileContent> hosts = readRegular(hostsPath, kMaxHostsBytes);
  if (!hosts) return fail(hosts.error());
  Result<Stripped> stripped = stripBlock(hosts->data);
  if (!stripped) return fail(stripped.error());

  if (on) {
    Result<DomainList> list = loadList();
    if (!list) return fail(list.error());
    Result<std::string> content = makeHosts(hosts->data, *list);
    if (!content) return fail(content.error());
    if (Status saved = saveBackupOnce(dataFile(kBackupName), stripped->user); !saved) return saved;
    if (Status written = atomicWrite(hostsPath, *content, hosts->mode); !written) return written;
  } else if (stripped->found) {
    if (Status written = atomicWrite(hostsPath, stripped->user, hosts->mode); !written)
      return written;
  }

  if (flush) {
    if (Status flushed = flush(); !flushed)
      return fail(Error(std::string(kFlushFailedPrefix) + flushed.error().text, flushed.error()));
  }
  return {};
}

}  // namespace tarvo
