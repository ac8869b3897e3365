// The managed block of the hosts file, and the two operations that cut it out
// and write it in. All marker searches are exact, case-sensitive byte
// comparisons; no character encoding is assumed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

// The leading line feed belongs to the begin marker: it ends the user
// content's last line, or stands as an empty line after a final line feed.
inline constexpr std::string_view kBeginMarker = "\n# BEGIN TARVO VELMAR DNS v1\n";
inline constexpr std::string_view kEndMarker = "# END TARVO VELMAR DNS v1\n";
// Looked for only when neither full marker is present, to catch markers that
// were edited by hand.
inline constexpr std::string_view kBeginStem = "# BEGIN TARVO VELMAR";
inline constexpr std::string_view kEndStem = "# END TARVO VELMAR";
constexpr std::size_t kMaxHostsBytes = 32 * 1024 * 1024;

struct Stripped {
  std::string user;    // the content outside the managed block
  bool found = false;  // whether a block was present
};

// Cuts the managed block out of a hosts content, or refuses a content whose
// markers are damaged. The result never shares storage with the input.
Result<Stripped> stripBlock(std::string_view content);

// The user content of `content`, then the begin marker, an entry pair
// ("0.0.0.0 d" and ":: d") for each domain the user content does not already
// name, in list order, and the end marker.
Result<std::string> makeHosts(std::string_view content, const DomainList& domains);

}  // namespace tarvo
