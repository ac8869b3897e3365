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

// Writes the backup only when no entry of that name exists, of any kind.
Status saveBackupOnce(FileSystem& fs, const std::string& path, const UserContent& user) {
  struct stat st;
  if (fs.lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(systemError("lstat", path, errno));
  return atomicWrite(fs, path, [&](const PieceSink& put) { user.writeTo(put); }, kBackupMode);
}

}  // namespace

LoadedList loadList(const Engine& engine) {
  if (Result<FileContent> stored = readStoredFile(engine, kStoredListName, kMaxListBytes)) {
    auto text = std::make_unique<const FileContent>(std::move(*stored));
    if (Result<DomainList> list = parseList(text->data)) return {std::move(text), std::move(*list)};
  }
  return {nullptr, builtinDomains()};
}

// The built-in list's size was counted by the build.
std::size_t loadListSize(const Engine& engine) {
  if (Result<FileContent> stored = readStoredFile(engine, kStoredListName, kMaxListBytes)) {
    if (Result<std::size_t> size = countList(stored->data)) return *size;
  }
  return builtinListSize();
}

Status switchProtection(const Engine& engine, bool on) {
  FileSystem& fs = *engine.fs;
  std::optional<LoadedList> list;  // loaded by the first attempt that gets that far
  Status written = retryWhileHostsChanged([&]() -> Result<Replaced> {
    Result<FileContent> hosts = readRegular(fs, engine.hostsPath, kMaxHostsBytes);
    if (!hosts) return fail(hosts.error());
    Result<Stripped> stripped = stripBlock(hosts->data);
    if (!stripped) return fail(stripped.error());
    const UserContent& user = stripped->user;
    if (!on) {
      if (!stripped->found) return Replaced::yes;  // nothing to take out, nothing written
      return replaceFile(fs, engine.hostsPath, [&](const PieceSink& put) { user.writeTo(put); }, hosts->identity);
    }
    if (!list) list = loadList(engine);
    Result<HostsContent> content = makeHosts(user, list->domains);
    if (!content) return fail(content.error());
    if (Status saved = saveBackupOnce(fs, engine.dataFile(kBackupName), user); !saved) return fail(saved.error());
    return replaceFile(fs, engine.hostsPath, [&](const PieceSink& put) { content->writeTo(put); }, hosts->identity);
  });
  if (!written) return written;

  if (engine.flush) {
    if (Status flushed = engine.flush(); !flushed)
      return fail(Error(std::string(kFlushFailedPrefix) + flushed.error().text, flushed.error()));
  }
  return {};
}

}  // namespace tarvo
