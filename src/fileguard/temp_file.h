// Pieces of atomicWrite exposed for tests: the naming of temporary files and
// the random source that draws their numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarvo {

// The directory part of `path`, computed without touching the file system:
// "/private/etc" for "/private/etc/hosts", "/" for "/hosts", "." for "hosts".
std::string directoryOf(std::string_view path);

// "<dir>/.tarvo-write-<n>", without doubling a trailing slash of `dir`.
std::string tempNameIn(std::string_view dir, std::string_view suffix);

// Most temporary names tried before atomicWrite gives up.
constexpr int kMaxTempNames = 10000;

using RandomSource = std::function<std::uint32_t()>;

// atomicWrite with the random source made explicit.
Status atomicWriteWith(const std::string& path, std::string_view data, unsigned mode,
                       const RandomSource& draw);

}  // namespace tarvo
