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

// Stores `list.body` as it was received, rebuilds the block from
// `list.domains` when one is present, flushes, and writes the update record.
// Every refusal comes before the first write, a clock that the record cannot
// hold included. The record's time is read after the last step that can
// delay the update (the flush), so it says when the update completed.
Status update(const Engine& engine, const ValidatedList& list, const UpdateClock& clock = Instant::now);

}  // namespace tarvo
