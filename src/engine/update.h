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
// the time the update completed; the last update to run wins. Every refusal
// comes before the first write.
Status update(const Engine& engine, const DomainList& list, const UpdateClock& clock = Instant::now);

}  // namespace tarvo
