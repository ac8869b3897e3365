// When a list says it was made: its kGeneratedPrefix comment. The published
// lists and the built-in one carry it; being a comment, a list may lack it.
#pragma once

#include <optional>
#include <string_view>

#include "formats/rfc3339.h"

namespace tarvo {

// The time of the list's first line that begins with kGeneratedPrefix, once
// trimmed as parseList trims it, read with parseRfc3339 ("Z" or "+00:00").
// None when there is no such line, when that line's time does not parse, or
// when an over-long line ends the scan before it.
std::optional<Instant> listStamp(std::string_view list);

}  // namespace tarvo
