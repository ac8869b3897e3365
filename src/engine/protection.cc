#include "engine/protection.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "engine/hosts_file.h"
#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"

namespace tarvo {

namespace {

constexpr std::string_view kFlushFailedPrefix = "hosts aplicado; no se pudo vaciar la caché DNS: ";

// Writes the backup only when no entry of that name exists, of any kind.
Status saveBackupOnce(FileSystem& fs, const std::string& path, const Stripped& hosts) {
  struct stat st;
  if (fs.lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(systemError("lstat", path, errno));
  // Without a block the user content is the file as read, not copied.
  if (!hosts.found) return atomicWrite(fs, path, hosts.before, kBackupMode);
  return atomicWrite(fs, path, userContent(hosts), kBackupMode);
}

}  // namespace

std::optional<DomainList> storedList(const Engine& engine) {
  Result<LargeString> stored = readStoredFile(engine, kStoredListName, kMaxListBytes);
  if (!stored) return std::nullopt;
  auto text = std::make_shared<const LargeString>(std::move(*stored));
  if (Result<DomainList> list = parseList(*text, text)) return std::move(*list);
  return std::nullopt;
}

DomainList loadList(const Engine& engine) {
  if (std::optional<DomainList> stored = storedList(engine)) return std::move(*stored);
  return builtinDomains();
}

Status switchProtection(const Engine& engine, bool on) {
  std::optional<DomainList> list;  // loaded by the first try that gets that far
  Stripped cut;                    // the last try's hosts file, cut at its block
  auto build = [&](std::string_view hosts) -> Result<NewHosts> {
    Result<Stripped> stripped = stripBlock(hosts);
    if (!stripped) return fail(stripped.error());
    cut = *stripped;
    // Off with no block: nothing to take out, nothing written.
    if (!on) return cut.found ? NewHosts{.content = userContent(cut)} : NewHosts{.keep = true};
    if (!list) list = loadList(engine);
    Result<LargeString> content = makeHosts(cut, *list, engine.listHost);
    if (!content) return fail(content.error());
    return NewHosts{.content = std::move(*content)};
  };
  auto backUp = [&] { return saveBackupOnce(*engine.fs, engine.dataFile(kBackupName), cut); };
  if (Status written = on ? rewriteHosts(engine, build, backUp) : rewriteHosts(engine, build); !written)
    return written;

  if (engine.flush) {
    if (Status flushed = engine.flush(); !flushed)
      return fail(Error(std::string(kFlushFailedPrefix) + flushed.error().text, flushed.error()));
  }
  return {};
}

}  // namespace tarvo
