// The HTTPS exchange itself, as the download process runs it: one GET of
// the list URL through libcurl with the download's settings, the answer's
// body decoded and capped. Its errors are the download's own texts; the body
// is not judged here.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/large_array.h"
#include "services/curl_library.h"
#include "services/fetch_list.h"

namespace tarvo {

// The body of a direct 200 answer, at most settings.maxBody bytes (a longer
// one is cut there and the rest left unread), or the error:
//  - Get "<url>": <cause>  for failures before the answer's header is in;
//  - Get "<Location>": redirección no permitida  for a redirect;
//  - HTTP <code>  for any other status;
//  - the read error alone once the header is in, including a body that
//    ends early: short of its Content-Length, a gzip stream without its
//    end, a body framed only by the end of the connection whose TLS
//    connection ended without close_notify; and an answer whose
//    Content-Length cannot be read or whose encoding is not gzip.
Result<LargeString> exchange(const CurlLibrary& curl, const DownloadSettings& settings);

// The "Get" error form: Get "<url>": <cause>, with a double quote, a
// backslash or a control character inside the quotes written as an escape.
// Both may come from the server (a Location header, libcurl's words about
// its answer): each is escaped and cut as escapeOutsideText does.
Error getError(std::string_view url, std::string_view cause);

}  // namespace tarvo
