// What the download process hands back to the tool through a pipe: the body
// it downloaded, or the text of the error that ended the download. One frame:
// a kind byte ('B' body, 'E' error), the payload's length as 8 bytes, least
// significant first, then the payload; nothing follows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.h"

namespace tarvo {

// Writes the frame for `outcome` to `fd`; false if the pipe would not take it.
bool sendReport(int fd, const Result<std::string>& outcome);

// Reads one frame from `fd` until the writer closes it. A payload longer than
// `cap`, a frame cut short or followed by more bytes, or one not complete by
// `deadline` is refused without reading further: "respuesta inválida del
// proceso de descarga", or "el proceso de descarga no terminó a tiempo".
// Otherwise the outcome it carries: the body, or the error with its text.
// Either failure ends the download the same way, so one Result carries both.
Result<std::string> receiveReport(int fd, std::size_t cap, std::chrono::steady_clock::time_point deadline);

// The texts above, for the checks the caller makes on the process itself.
inline constexpr std::string_view kBadReport = "respuesta inválida del proceso de descarga";
inline constexpr std::string_view kReportLate = "el proceso de descarga no terminó a tiempo";

}  // namespace tarvo
