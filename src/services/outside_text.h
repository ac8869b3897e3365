// Text from outside the tool made fit to print: a server's header values and
// libcurl's words about what a server sent (its error buffer can quote
// server data) in the download process, and the error text of the download
// process's report in the tool itself. Printed raw, such a text could move a
// terminal's cursor, clear its screen or forge a line; and a server could
// make a line as long as its header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// The most bytes one outside text may fill in an error message once
// escaped. A value a person needs to read there (a Location URL, a content
// coding, a certificate's name as libcurl quotes it, libcurl's error buffer
// of 256 bytes) fits; a longer one is cut.
inline constexpr std::size_t kMaxOutsideText = 256;

enum class Escape {
  controls,          // for text that stands on its own in a message
  controlsAndQuotes  // also '"' and '\': for text put between double quotes
};

// `text` with every control character (U+0000 to U+001F, U+007F, and U+0080
// to U+009F written in UTF-8) and every byte that is not part of valid UTF-8
// written as a backslash escape: \t \n \r and the like, \x1b, \u0085. A text
// whose escaped form exceeds `cap` bytes is cut at a character boundary and
// ends in "…", within `cap`.
std::string escapeOutsideText(std::string_view text, Escape what, std::size_t cap = kMaxOutsideText);

}  // namespace tarvo
