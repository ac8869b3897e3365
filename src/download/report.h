// What the download process hands back to the tool through a pipe: one
// frame of a kind byte ('B' body, 'E' error), the payload's length as 8
// bytes, least significant first, and the payload. And text from outside
// made fit to print: printed raw, a server's header value or libcurl's words
// about it could move a terminal's cursor, clear its screen or forge a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarvo {

// The most bytes one outside text may fill in an error message once
// escaped: a Location URL, a content coding or libcurl's error buffer of 256
// bytes fits; a longer one is cut.
inline constexpr std::size_t kMaxOutsideText = 256;

enum class Escape {
  controls,          // for text that stands on its own in a message
  controlsAndQuotes  // also '"' and '\': for text put between double quotes
};

// `text` with every control character (U+0000 to U+001F, U+007F, U+0080 to
// U+009F), every format character (Unicode's category Cf: the bidirectional
// controls, U+200B to U+200F, U+2060, U+FEFF, U+00AD, U+180E, the tags...),
// the other invisibles (U+034F, U+FFFC, the whole tag block U+E0000 to
// U+E007F), the line and paragraph separators (U+2028, U+2029) and every
// byte that is not part of valid UTF-8 written as a backslash escape: \t \n
// \r and the like, \x1b, \u0085, \u202e, \U000e0041.
// A text whose escaped form exceeds `cap` bytes is cut at a character
// boundary and ends in "…", within `cap`.
std::string escapeOutsideText(std::string_view text, Escape what, std::size_t cap = kMaxOutsideText);

// The longest error text a report carries; the longest the download process
// composes, the "Get" form with two outside texts, stays well under it.
inline constexpr std::size_t kMaxReportError = 1024;

// Writes the frame for `outcome` to `fd`, an error's text escaped within
// kMaxReportError; false if the pipe would not take it.
bool sendReport(int fd, const Result<std::string_view>& outcome);

// Reads one frame from `fd`: here bytes from the unprivileged download
// process reach the tool. A body longer than `cap`, an error longer than
// kMaxReportError, a frame cut short or followed by bytes already written is
// refused without reading further (kBadReport), and so is one not complete
// by `deadline` (kReportLate). Otherwise the body, or the error escaped
// again, since its writer parses network bytes; kNoReason for an empty one.
Result<std::string> receiveReport(int fd, std::size_t cap, std::chrono::steady_clock::time_point deadline);

inline constexpr std::string_view kBadReport = "respuesta inválida del proceso de descarga";
inline constexpr std::string_view kReportLate = "el proceso de descarga no terminó a tiempo";
inline constexpr std::string_view kNoReason = "el proceso de descarga falló sin dar motivo";

}  // namespace tarvo
