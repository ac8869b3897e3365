// The list update: a validated download becomes the stored list, the managed
// block is rebuilt from it when protection is on, and the update record says
// when that completed.
#pragma once

#include <functional>

#include "engine/engine.h"
#include "formats/blocklist.h"
#include "formats/rfc3339.h"
#include "platform/error.h"

namespace tarvo {

using UpdateClock = std::function<Instant()>;

// Stores the list's text as it was received, rebuilds the block from its
// domains when one is present, flushes, and writes the update record with
// the time the update completed. Every refusal comes before the first write.
//
// The download runs before the lock, so another update may have applied its
// list since this one's download began at `downloadStarted`: the record then
// says so with a later time. If both lists carry a stamp (listStamp) and the
// stored one's is the newer, that list stays in force and this one is
// dropped: nothing is written, and the update still succeeds. Without both
// stamps the last update wins. A server that rolls a list back stamps it
// anew, so a deliberate rollback still applies.
Status update(const Engine& engine, const DomainList& list, Instant downloadStarted,
              const UpdateClock& clock = Instant::now);

}  // namespace tarvo
