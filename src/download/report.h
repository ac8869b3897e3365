// What the download process hands back to the tool through a pipe: one
// frame of a kind byte ('B' body, 'E' error), the payload's length as 8
// bytes, least significant first, and the payload.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarvo {

// The longest error text a report carries; the longest the download process
// composes, the "Get" form with two outside texts, stays well under it.
inline constexpr std::size_t kMaxReportError = 1024;

// Writes the frame for `outcome` to `fd`, an error's text escaped within
// kMaxReportError; false if the pipe would not take it.
bool sendReport(int fd, const Result<std::string_view>& outcome);

// Reads one frame from `fd`: here bytes from the unprivileged download
// process reach the tool. A body longer than `cap`, an error longer than
// kMaxReportError, or a frame cut short is refused without reading further
// (kBadReport), and so is one not complete by `deadline` (kReportLate);
// nothing after the frame is read. Otherwise the body, or the error escaped
// again, since its writer parses network bytes; kNoReason for an empty one.
Result<std::string> receiveReport(int fd, std::size_t cap, std::chrono::steady_clock::time_point deadline);

inline constexpr std::string_view kBadReport = "respuesta inválida del proceso de descarga";
inline constexpr std::string_view kReportLate = "el proceso de descarga no terminó a tiempo";
inline constexpr std::string_view kNoReason = "el proceso de descarga falló sin dar motivo";

}  // namespace tarvo
