// The temporary files of atomicWrite: their names, how many are tried, and
// atomicWrite with the random source that draws their numbers given, for
// tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fileguard/fileguard.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace tarvo {

// Every temporary file's name begins with this.
inline constexpr std::string_view kTempPrefix = ".tarvo-write-";

// "<dir>/.tarvo-write-<suffix>", without doubling a trailing slash of `dir`.
std::string tempNameIn(std::string_view dir, std::string_view suffix);

// Most temporary names tried before atomicWrite gives up.
constexpr int kMaxTempNames = 10000;

using RandomSource = std::function<std::uint32_t()>;

// atomicWrite with the random source made explicit; with `read`, replaceFile
// (`mode` is then the bits to apply, as replaceFile takes them from `read`).
Result<Replaced> atomicWriteWith(FileSystem& fs, const std::string& path, const Content& content, unsigned mode,
                                 const RandomSource& draw, const HeldFile* read = nullptr);

}  // namespace tarvo
