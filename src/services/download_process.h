// The download process: a fresh image of the tool's own executable, started
// by fetchList with posix_spawn and told apart from the front end by its
// argument zero, kDownloadProcessName. It inherits nothing it was not given:
// its settings come in its arguments, the environment holds only
// OPENSSL_CONF=/dev/null, descriptors 0 to 2 are /dev/null and 3 the report
// pipe, no signal is blocked or ignored. Before it loads or reads anything
// it gives up its privileges; then it sets its own deadline, loads libcurl,
// runs the exchange and sends the outcome through the pipe.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "services/fetch_list.h"
#include "services/unprivileged.h"

namespace tarvo {

// Argument zero of the download process (and what ps shows for it). A user
// who types an action word never gives it: that is the first argument.
// Whoever starts the program under this name gets the download process, with
// their own rights, and only for an argument vector that
// downloadProcessArguments made; any other is refused through descriptor 3.
inline constexpr std::string_view kDownloadProcessName = "tarvo-velmar-descarga";

// Where the download process writes its report.
inline constexpr int kReportDescriptor = 3;

// The refusal of an argument vector that downloadProcessArguments did not make.
inline constexpr std::string_view kBadArguments = "argumentos inválidos del proceso de descarga";

// What the download process is told to do.
struct DownloadOrder {
  // The account first: it would end the record in padding (see Result).
  DownloadAccount account;
  DownloadSettings settings;  // without image or onStarted, which stay with the tool
};

// The argument vector, argument zero included, that carries `settings` and
// `account` to the download process: one "name=value" each, in a fixed order.
std::vector<std::string> downloadProcessArguments(const DownloadSettings& settings, const DownloadAccount& account);

// The order back from such a vector; kBadArguments for anything else: a
// missing, extra, misnamed or misplaced argument, a number out of its range
// or not in plain decimal digits, an empty URL or library name, an account
// of root's to drop to.
Result<DownloadOrder> readDownloadArguments(std::span<const char* const> args);

// Starts settings.image as the download process for `settings` and
// `account`, with `reportFd` (the write end of a pipe) as its descriptor 3.
// "posix_spawn <image>: <reason>" when it cannot be started.
Result<pid_t> startDownloadProcess(const DownloadSettings& settings, const DownloadAccount& account,
                                   int reportFd);

// The download process itself, for main to call when argument zero is
// kDownloadProcessName. It ends the process: status 0 once the report is
// sent, 1 when it could not be.
[[noreturn]] void runDownloadProcess(int argc, char** argv);

}  // namespace tarvo
