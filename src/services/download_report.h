// What the download process hands back to the tool through a pipe: the body
// it downloaded, or the text of the error that ended the download. One frame:
// a kind byte ('B' body, 'E' error), the payload's length as 8 bytes, least
// significant first, then the payload; nothing follows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarvo {

// The longest error text a report carries. The download process composes
// its errors from its own words and outside texts of at most
// kMaxOutsideText bytes each; the longest, the "Get" form, stays well
// under this.
inline constexpr std::size_t kMaxReportError = 1024;

// Writes the frame for `outcome` to `fd`; false if the pipe would not take it.
// An error's text goes out as escapeOutsideText makes it, within
// kMaxReportError.
bool sendReport(int fd, const Result<std::string_view>& outcome);

// Reads one frame from `fd` until the writer closes it: this is where bytes
// from the unprivileged download process reach the tool. A body longer than
// `cap`, an error longer than kMaxReportError, a frame cut short or followed
// by more bytes, or one not complete by `deadline` is refused without reading
// further: "respuesta inválida del proceso de descarga", or "el proceso de
// descarga no terminó a tiempo". Otherwise the outcome it carries: the body,
// or the error, its text escaped again (escapeOutsideText) since the process
// that wrote it parses network bytes. Either failure ends the download the
// same way, so one Result carries both.
Result<std::string> receiveReport(int fd, std::size_t cap, std::chrono::steady_clock::time_point deadline);

// The texts above, for the checks the caller makes on the process itself.
inline constexpr std::string_view kBadReport = "respuesta inválida del proceso de descarga";
inline constexpr std::string_view kReportLate = "el proceso de descarga no terminó a tiempo";

}  // namespace tarvo
