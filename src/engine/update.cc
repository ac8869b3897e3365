#include "engine/update.h"

#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"
#include "formats/update_record.h"

namespace tarvo {

Status update(const Engine& engine, const ValidatedList& list, const UpdateClock& clock) {
  FileSystem& fs = *engine.fs;
  // Everything that can refuse the update runs before the first write.
  Result<FileContent> hosts = readRegular(fs, engine.hostsPath, kMaxHostsBytes);
  if (!hosts) return fail(hosts.error());
  Result<Stripped> stripped = stripBlock(hosts->data);
  if (!stripped) return fail(stripped.error());
  std::string content;
  if (stripped->found) {
    Result<std::string> built = makeHosts(stripped->user, list.domains);
    if (!built) return fail(built.error());
    content = std::move(*built);
  }

  if (Status stored = atomicWrite(fs, engine.dataFile(kStoredListName), list.body, kStoredFileMode); !stored)
    return stored;
  if (stripped->found) {
    if (Status written = atomicWrite(fs, engine.hostsPath, content, hosts->mode); !written) return written;
    if (engine.flush) {
      if (Status flushed = engine.flush(); !flushed) return flushed;
    }
  }

  Result<std::string> record = encodeMetadata({clock(), static_cast<std::int64_t>(list.domains.size())});
  if (!record) return fail(record.error());
  return atomicWrite(fs, engine.dataFile(kRecordName), *record, kStoredFileMode);
}

}  // namespace tarvo
