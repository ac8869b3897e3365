#include "engine/update.h"

#include <optional>
#include <utility>

#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"
#include "formats/list_stamp.h"
#include "formats/metadata.h"

namespace tarvo {

namespace {

// Whether an update recorded since `downloadStarted` stored a valid list
// whose stamp is newer than that of `list`.
bool newerListStored(const Engine& engine, const DomainList& list, Instant downloadStarted) {
  Result<FileContent> file = readStoredFile(engine, kRecordName, kRecordLimit);
  if (!file) return false;
  Result<Metadata> record = decodeMetadata(file->data);
  if (!record || record->checked <= downloadStarted) return false;
  const std::optional<Instant> ours = listStamp(list.text());
  if (!ours) return false;
  Result<FileContent> stored = readStoredFile(engine, kStoredListName, kMaxListBytes);
  if (!stored || !countList(stored->data)) return false;
  const std::optional<Instant> theirs = listStamp(stored->data);
  return theirs && *ours < *theirs;
}

}  // namespace

Status update(const Engine& engine, const DomainList& list, Instant downloadStarted, const UpdateClock& clock) {
  if (newerListStored(engine, list, downloadStarted)) return {};
  FileSystem& fs = *engine.fs;
  const auto domains = static_cast<std::int64_t>(list.size());
  // Everything that can refuse the update runs before the first write: a
  // clock that the record cannot hold too, or the list and the block would
  // be new while the record and the keep line said otherwise.
  if (Result<std::string> record = encodeMetadata({clock(), domains}); !record) return fail(record.error());

  bool stored = false;
  bool found = false;
  Status written = rewriteHosts(engine, [&](HostsFile& hosts) -> Result<Replaced> {
    Result<Stripped> stripped = stripBlock(hosts.content());
    if (!stripped) return fail(stripped.error());
    found = stripped->found;
    std::optional<HostsContent> content;
    if (found) {
      if (Status writable = hosts.writable(); !writable) return fail(writable.error());
      Result<HostsContent> built = makeHosts(*stripped, list, engine.listHost);
      if (!built) return fail(built.error());
      content = std::move(*built);
    }
    if (!stored) {
      if (Status s = atomicWrite(fs, engine.dataFile(kStoredListName), list.text(), kStoredFileMode); !s)
        return fail(s.error());
      stored = true;
    }
    if (!found) return Replaced::yes;  // protection off: the hosts file is not written
    return hosts.replace([&](const PieceSink& put) { content->writeTo(put); });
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
