/*
 * Switches blocking by rewriting the hosts file and then flushing the DNS cache. Each attempt
 * strips the managed block from the file as read and, for on, builds a new one from the stored or
 * built-in list. The attempt is a callback that rewriteHosts may run again, so its steps have to
 * bear repeating.
 */
#include "engine/protection.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"

namespace tarvo {

namespace {

constexpr std::string_view kFlushFailedPrefix = "hosts aplicado; no se pudo vaciar la caché DNS: ";

// Writes the backup only when no entry of that name exists, of any kind.
Status saveBackupOnce(FileSystem& fs, const std::string& path, const Stripped& hosts) {
  struct stat st;
  // lstat sees a link itself, so even a dangling one counts as an entry and is not written
  // through.
  if (fs.lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(systemError("lstat", path, errno));
  return atomicWrite(fs, path, [&](const PieceSink& put) { hosts.writeUserTo(put); }, kBackupMode);
}

}  // namespace

DomainList loadList(const Engine& engine) {
  if (Result<FileContent> stored = readStoredFile(engine, kStoredListName, kMaxListBytes)) {
    // The text gets a shared owner before parsing, so the list can outlive this function.
    auto text = std::make_shared<const FileContent>(std::move(*stored));
    if (Result<DomainList> list = parseList(text->data, text)) return std::move(*list);
  }
  return builtinDomains();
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
  std::optional<DomainList> list;  // loaded by the first attempt that gets that far
  Status written = rewriteHosts(engine, [&](HostsFile& hosts) -> Result<Replaced> {
    Result<Stripped> stripped = stripBlock(hosts.content());
    if (!stripped) return fail(stripped.error());
    if (!on) {
      // Counts as replaced, so the flush below still runs.
      if (!stripped->found) return Replaced::yes;  // nothing to take out, nothing written
      return hosts.replace([&](const PieceSink& put) { stripped->writeUserTo(put); });
    }
    // Checked before the backup, so a locked hosts file leaves no backup behind.
    if (Status writable = hosts.writable(); !writable) return fail(writable.error());
    if (!list) list = loadList(engine);
    Result<HostsContent> content = makeHosts(*stripped, *list, engine.listHost);
    if (!content) return fail(content.error());
    // The backup comes before the hosts write and gets the stripped content, never the block.
    if (Status saved = saveBackupOnce(fs, engine.dataFile(kBackupName), *stripped); !saved)
      return fail(saved.error());
    return hosts.replace([&](const PieceSink& put) { content->writeTo(put); });
  });
  if (!written) return written;

  if (engine.flush) {
    if (Status flushed = engine.flush(); !flushed)
      return fail(Error(std::string(kFlushFailedPrefix) + flushed.error().text, flushed.error()));
  }
  return {};
}

}  // namespace tarvo
