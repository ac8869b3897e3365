// The timestamp of the tool's output lines.
#pragma once

#include <ctime>
#include <string>

namespace tarvo {

// RFC 3339 in the process's local time zone to whole seconds:
// YYYY-MM-DDThh:mm:ss, then "Z" at offset zero, else +hh:mm or -hh:mm.
std::string localTimestamp(std::time_t when);

}  // namespace tarvo
