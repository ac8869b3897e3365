// The status report: protection state, list size, active entries and the
// time of the last update.
#pragma once

#include <string>

#include "engine/engine.h"
#include "platform/error.h"

namespace tarvo {

// The report, without a final line feed; creates nothing, takes no lock and
// never flushes. Only the hosts file's read and markers make it fail.
Result<std::string> status(const Engine& engine);

}  // namespace tarvo
