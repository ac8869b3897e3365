#include "engine/update.h"

#include <utility>

#include "engine/hosts_file.h"
#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"
#include "formats/metadata.h"

namespace tarvo {

Status update(const Engine& engine, const DomainList& list, const UpdateClock& clock) {
  FileSystem& fs = *engine.fs;
  const auto domains = static_cast<std::int64_t>(list.size());
  // Everything that can refuse the update runs before the first write: a
  // clock that the record cannot hold too, or the list and the block would
  // be new while the record and the keep line said otherwise.
  if (Result<std::string> record = encodeMetadata({clock(), domains}); !record) return fail(record.error());

  bool stored = false;
  bool found = false;
  Status written = rewriteHosts(engine, [&](const HostsFile& hosts) -> Result<NewHosts> {
    Result<Stripped> stripped = stripBlock(hosts.content());
    if (!stripped) return fail(stripped.error());
    found = stripped->found;
    NewHosts next{.keep = !found};  // protection off: the hosts file stays
    if (found) {
      if (Status replaceable = hosts.ensureReplaceable(); !replaceable) return fail(replaceable.error());
      Result<LargeString> built = makeHosts(*stripped, list, engine.listHost);
      if (!built) return fail(built.error());
      next.content = std::move(*built);
    }
    if (!stored) {
      if (Status s = atomicWrite(fs, engine.dataFile(kStoredListName), list.text(), kStoredFileMode); !s)
        return fail(s.error());
      stored = true;
    }
    return next;
  });
  if (!written) return written;
  if (found && engine.flush) {
    if (Status flushed = engine.flush(); !flushed) return flushed;
  }

  // The time is read after the flush, the last step that can hold the
  // update up, so that it says when the update completed.
  Result<std::string> record = encodeMetadata({clock(), domains});
  if (!record) return fail(record.error());
  return atomicWrite(fs, engine.dataFile(kRecordName), *record, kStoredFileMode);
}

}  // namespace tarvo
