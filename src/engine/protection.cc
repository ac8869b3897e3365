#include "engine/protection.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"

namespace tarvo {

namespace {

constexpr std::string_view kFlushFailedPrefix = "hosts aplicado; no se pudo vaciar la caché DNS: ";

// The stored list when it can be read, is trusted and `read` accepts it,
// else `builtin()`; `read` is parseList or countList.
template <class T, class Builtin>
Result<T> storedOrBuiltin(const Engine& engine, Result<T> (*read)(std::string_view), Builtin builtin) {
  if (Result<FileContent> stored = readStoredFile(engine, kStoredListName, kMaxListBytes)) {
    if (Result<T> list = read(stored->data)) return list;
  }
  return builtin();
}

// Writes the backup only when no entry of that name exists, of any kind.
Status saveBackupOnce(FileSystem& fs, const std::string& path, const std::string& userContent) {
  struct stat st;
  if (fs.lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(systemError("lstat", path, errno));
  return atomicWrite(fs, path, userContent, kBackupMode);
}

}  // namespace

Result<DomainList> loadList(const Engine& engine) {
  return storedOrBuiltin(engine, parseList, [] { return parseList(builtinList()); });
}

// The built-in list's size was counted by the build.
Result<std::size_t> loadListSize(const Engine& engine) {
  return storedOrBuiltin(engine, countList, [] { return Result<std::size_t>(builtinListSize()); });
}

Status switchProtection(const Engine& engine, bool on) {
  FileSystem& fs = *engine.fs;
  std::optional<DomainList> list;  // loaded by the first attempt that gets that far
  Status written = retryWhileHostsChanged([&]() -> Result<Replaced> {
    Result<FileContent> hosts = readRegular(fs, engine.hostsPath, kMaxHostsBytes);
    if (!hosts) return fail(hosts.error());
    Result<Stripped> stripped = stripBlock(hosts->data);
    if (!stripped) return fail(stripped.error());
    if (!on) {
      if (!stripped->found) return Replaced::yes;  // nothing to take out, nothing written
      return replaceFile(fs, engine.hostsPath, stripped->user, hosts->identity);
    }
    if (!list) {
      Result<DomainList> loaded = loadList(engine);
      if (!loaded) return fail(loaded.error());
      list = std::move(*loaded);
    }
    Result<std::string> content = makeHosts(stripped->user, *list);
    if (!content) return fail(content.error());
    if (Status saved = saveBackupOnce(fs, engine.dataFile(kBackupName), stripped->user); !saved)
      return fail(saved.error());
    return replaceFile(fs, engine.hostsPath, *content, hosts->identity);
  });
  if (!written) return written;

  if (engine.flush) {
    if (Status flushed = engine.flush(); !flushed)
      return fail(Error(std::string(kFlushFailedPrefix) + flushed.error().text, flushed.error()));
  }
  return {};
}

}  // namespace tarvo
