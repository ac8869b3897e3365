#include "engine/engine.h"
#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"

namespace tarvo {

Status applyUpdate(const Engine& engine, std::string_view body,
                   const std::function<Instant()>& clock) {
  // Everything that can refuse the update runs before the first write.
  Result<DomainList> list = parseList(body);
  if (!list) return fail(list.error());
  Result<FileContent> hosts = readRegular(engine.hostsPath, kMaxHostsBytes);
  if (!hosts) return fail(hosts.error());
  Result<Stripped> stripped = stripBlock(hosts->data);
  if (!stripped) return fail(stripped.error());
  std::string content;
  if (stripped->found) {
    Result<std::string> built = makeHosts(hosts->data, *list);
    if (!built) return fail(built.error());
    content = std::move(*built);
  }

  if (Status stored = atomicWrite(engine.dataFile(kStoredListName), body, kStoredFileMode); !stored)
    return stored;
  if (stripped->found) {
    if (Status written = atomicWrite(engine.hostsPath, content, hosts->mode); !written)
      return written;
    if (engine.flush) {
      if (Status flushed = engine.flush(); !flushed) return flushed;
    }
  }

  Result<std::string> record =
      encodeMetadata({clock(), static_cast<std::int64_t>(list->size())});
  if (!record) return fail(record.error());
  return atomicWrite(engine.dataFile(kRecordName), *record, kStoredFileMode);
}

Status Engine::update(std::string_view body) const {
  return applyUpdate(*this, body, Instant::now);
}

}  // namespace tarvo
