// Generated inputs for the benchmarks: lists and hosts contents of the sizes
// the limits allow, made the same way on every run.
#pragma once

#include <cstddef>
#include <string>

#include "formats/blocklist.h"

namespace tarvo::bench {

// A valid list of close to `bytes` bytes (never more), in the shape of the
// built-in one: title, count line, then "0.0.0.0 <domain>" lines with names
// of realistic length. `sorted` gives them in byte order, as lists are
// normally published; otherwise in a scrambled order.
std::string generatedList(std::size_t bytes, bool sorted);

// A user's own hosts content of about `bytes` bytes: the usual localhost
// lines, then host lines in the style of a developer's machine.
std::string userHosts(std::size_t bytes);

// The domain list of `list`, which points into it; aborts if the list is
// refused.
DomainList parsed(std::string_view list);

}  // namespace tarvo::bench
