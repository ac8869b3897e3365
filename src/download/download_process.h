// The download process: a fresh image of the tool's own executable, started
// by fetchList and told apart from the front end by its argument zero. It
// gets its settings in its arguments. Before it loads or reads anything it
// gives up its privileges; then it loads libcurl, runs the exchange, whose
// deadlines end it, and sends the outcome through the pipe.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "download/fetch_list.h"
#include "platform/error.h"

namespace tarvo {

// Argument zero of the download process, and what ps shows for it. Whoever
// starts the program under this name gets the download process with their
// own rights, and only for an argument vector that downloadProcessArguments
// made; any other is refused through descriptor 3.
inline constexpr std::string_view kDownloadProcessName = "tarvo-velmar-descarga";

inline constexpr int kReportDescriptor = 3;
inline constexpr std::string_view kBadArguments = "argumentos inválidos del proceso de descarga";

struct DownloadOrder {
  DownloadAccount account;
  DownloadSettings settings;  // without the image and the grace, which stay with the tool
};

// The download process's first step, which also makes the process that
// ends the download's own account: when `account.drop`, no supplementary
// groups, the account's group and user as real, effective and saved ids,
// checked to hold, with root out of reach; otherwise it must not be root.
// Then no way to gain privileges again.
Status becomeUnprivileged(const DownloadAccount& account);

// The argument vector, argument zero included, that carries `settings` and
// `account` to the download process: one "name=value" each, in a fixed order.
std::vector<std::string> downloadProcessArguments(const DownloadSettings& settings, const DownloadAccount& account);

// The order back from such a vector; kBadArguments for anything else: a
// missing, extra, misnamed or misplaced argument, a number out of its range
// or not in plain decimal digits, an empty URL or library name, an account
// of root's to drop to.
Result<DownloadOrder> readDownloadArguments(std::span<const char* const> args);

// The download process itself, for main to call when argument zero is
// kDownloadProcessName. It ends the process: status 0 once the report is
// sent, 1 when it could not be, or at once, having written nothing, when
// descriptor 3 is not a pipe.
[[noreturn]] void runDownloadProcess(int argc, char** argv);

}  // namespace tarvo
