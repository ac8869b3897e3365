// What the download process hands back to the tool through a pipe: one
// frame of a kind byte ('B' body, 'E' error), the payload's length as 8
// bytes, least significant first, and the payload. And text from outside
// made fit to print on the way: a server's header values and libcurl's words
// about what it sent, in the download process, and the report's error text
// in the tool. Printed raw, such a text could move a terminal's cursor,
// clear its screen or forge a line, and be as long as a header.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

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

// `text` with every control character (U+0000 to U+001F, U+007F, U+0080 to
// U+009F), every bidirectional or invisible format control (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069), the line and paragraph
// separators (U+2028, U+2029) and every byte that is not part of valid UTF-8
// written as a backslash escape: \t \n \r and the like, \x1b, \u0085, \u202e.
// A text whose escaped form exceeds `cap` bytes is cut at a character
// boundary and ends in "…", within `cap`.
std::string escapeOutsideText(std::string_view text, Escape what, std::size_t cap = kMaxOutsideText);

// The longest error text a report carries. The download process composes
// its errors from its own words and outside texts of at most
// kMaxOutsideText bytes each; the longest, the "Get" form, stays well
// under this.
inline constexpr std::size_t kMaxReportError = 1024;

// Writes the frame for `outcome` to `fd`; false if the pipe would not take it.
// An error's text goes out as escapeOutsideText makes it, within
// kMaxReportError.
bool sendReport(int fd, const Result<std::string_view>& outcome);

// Reads one frame from `fd`: here bytes from the unprivileged download
// process reach the tool. A body longer than `cap`, an error longer than
// kMaxReportError, a frame cut short or followed by bytes already written is
// refused without reading further (kBadReport), and so is one not complete
// by `deadline` (kReportLate). Otherwise the body, or the error with
// its text escaped again, since the process that wrote it parses network
// bytes; kNoReason for an error without a text.
Result<std::string> receiveReport(int fd, std::size_t cap, std::chrono::steady_clock::time_point deadline);

inline constexpr std::string_view kBadReport = "respuesta inválida del proceso de descarga";
inline constexpr std::string_view kReportLate = "el proceso de descarga no terminó a tiempo";
inline constexpr std::string_view kNoReason = "el proceso de descarga falló sin dar motivo";

}  // namespace tarvo
