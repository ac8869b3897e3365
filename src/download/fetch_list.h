// The list download: one HTTPS GET of the list URL under fixed limits, the
// body returned, with its domains, only if it is a direct 200 answer of at
// most 16 MiB that validateList accepts; nothing written, nothing retried.
// The exchange runs in a process of its own (download_process.h) that gives
// up every privilege before it loads libcurl; this side starts it, reads its
// report through a pipe (report.h) and judges it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

// The download's limits and where it goes. The defaults are the limits the
// tool runs with; only tests shorten them or name their own CA.
struct DownloadSettings {
  std::string image;  // started as the download process: the tool's own
  std::string url;
  // Resolving the name and opening the TCP connection, every address included.
  std::chrono::milliseconds connectTimeout{12'000};
  // From the start of the TLS handshake on the open connection.
  std::chrono::milliseconds handshakeTimeout{12'000};
  // From the moment the request is written until the whole response header is in.
  std::chrono::milliseconds headerTimeout{15'000};
  // The whole exchange.
  std::chrono::milliseconds overallTimeout{50'000};
  // One byte over the list cap, so that parseList can tell an over-long body.
  std::size_t maxBody = kMaxListBytes + 1;
  // PEM file of trusted CAs; empty means the system's trust store.
  std::string caFile;
  // The tool stops waiting for the download process, and ends it, this long
  // after the overall timeout.
  std::chrono::milliseconds grace{10'000};
  // The libcurl the download process loads.
  std::string curlLibrary;
  // The account of the download's own that root downloads as where it
  // exists; empty, or where it does not, nobody.
  std::string account;
};

// Whom the download process runs as: run as root, the account of the
// download's own where it exists, else the user nobody (with the user's own
// group), never root nor one in group 0; otherwise the running user.
struct DownloadAccount {
  bool drop = false;  // false: not root, the process keeps the running user
  uid_t uid = 0;
  gid_t gid = 0;  // the user's own group
};

// Downloads the list as `settings` say. Besides the exchange's errors and
// the report's own: "no existe el usuario nobody" when run as root without
// that user or the download's own, "el usuario <name> tiene privilegios de
// root" when the account is root or in group 0, "el usuario <name> comparte
// su uid con otro usuario" when the download's own account has nobody's uid
// or one an earlier entry has; "posix_spawn <image>: <reason>" when the
// process cannot be started; "el proceso de descarga terminó con error:
// <how>" when it dies or fails; "el proceso de descarga no terminó a tiempo"
// when it has not ended by the last-resort deadline; "kill -1: <reason>"
// when the processes of the download's own account cannot be ended.
Result<DomainList> fetchList(const DownloadSettings& settings);

}  // namespace tarvo
