#include "engine/update.h"

#include <utility>

#include "engine/hosts_file.h"
#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"
#include "formats/metadata.h"

namespace tarvo {

Status update(const Engine& engine, const DomainList& list, const UpdateClock& clock) {
  FileSystem& fs = *engine.fs;
  bool found = false;
  auto build = [&](std::string_view hosts) -> Result<NewHosts> {
    Result<Stripped> stripped = stripBlock(hosts);
    if (!stripped) return fail(stripped.error());
    found = stripped->found;
    if (!found) return NewHosts{.keep = true};  // protection off: the hosts file stays
    Result<LargeString> built = makeHosts(*stripped, list, engine.listHost);
    if (!built) return fail(built.error());
    return NewHosts{.content = std::move(*built)};
  };
  auto store = [&] { return atomicWrite(fs, engine.dataFile(kStoredListName), list.text(), kStoredFileMode); };
  if (Status written = rewriteHosts(engine, build, store); !written) return written;
  if (found && engine.flush) {
    if (Status flushed = engine.flush(); !flushed) return flushed;
  }

  // The time is read after the flush, the last step that can hold the
  // update up, so that it says when the update completed.
  Result<std::string> record = encodeMetadata({clock(), static_cast<std::int64_t>(list.size())});
  if (!record) return fail(record.error());
  return atomicWrite(fs, engine.dataFile(kRecordName), *record, kStoredFileMode);
}

}  // namespace tarvo
