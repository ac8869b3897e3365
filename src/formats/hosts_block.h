// The managed block of the hosts file, and the two operations that cut it out
// and write it in.
#pragma once

#include <string>
#include <string_view>

#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

inline constexpr std::string_view kBeginMarker = "\n# BEGIN TARVO VELMAR DNS v1\n";
inline constexpr std::string_view kEndMarker = "# END TARVO VELMAR DNS v1\n";
constexpr std::size_t kMaxHostsBytes = 32 * 1024 * 1024;

struct Stripped {
  std::string user;    // the content outside the managed block
  bool found = false;  // whether a block was present
};

Result<Stripped> stripBlock(std::string_view content);
Result<std::string> makeHosts(std::string_view content, const DomainList& domains);

}  // namespace tarvo
