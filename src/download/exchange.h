// The HTTPS exchange, as the download process runs it: one GET of the list
// URL through libcurl, the answer's body decoded and capped but not judged.
// libcurl is loaded at run time, here only: no other action of the tool, and
// no root process, maps TLS, HTTP or gzip code. Every call goes through the
// table.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "download/fetch_list.h"
#include "platform/error.h"
#include "platform/large_array.h"

namespace tarvo {

struct CurlLibrary {
  unsigned version = 0;  // 0xXXYYZZ: the options the exchange sets follow it
  // The system's own trust evaluation verifies the server (sys::systemTlsBackend
  // could be chosen); else the library's default TLS back end does.
  bool systemTrust = false;
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easyGetinfo)(CURL* easy, CURLINFO info, ...);
  CURLHcode (*easyHeader)(CURL* easy, const char* name, std::size_t index, unsigned origin, int request,
                          curl_header** header);
  void (*easyCleanup)(CURL* easy);
  const char* (*easyStrerror)(CURLcode code);
  CURLM* (*multiInit)();
  CURLMcode (*multiAddHandle)(CURLM* multi, CURL* easy);
  CURLMcode (*multiRemoveHandle)(CURLM* multi, CURL* easy);
  CURLMcode (*multiPerform)(CURLM* multi, int* running);
  CURLMsg* (*multiInfoRead)(CURLM* multi, int* queued);
  CURLMcode (*multiPoll)(CURLM* multi, curl_waitfd extra[], unsigned count, int timeoutMs, int* ready);
  CURLMcode (*multiCleanup)(CURLM* multi);
  const char* (*multiStrerror)(CURLMcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* line);
  void (*slistFreeAll)(curl_slist* list);
};

// Loads libcurl by the given name (the system's library search, never the
// working directory) and looks up every function above, first choosing the
// system's own trust where it is a back end of its own
// (sys::systemTlsBackend). "libcurl no disponible: <loader's text>" when it
// or a function is missing, "libcurl demasiado antigua: <its version> (se
// necesita 7.84.0 o posterior)" below the build's minimum.
Result<CurlLibrary> loadCurlLibrary(const std::string& name);

// The body of a direct 200 answer, decoded and at most settings.maxBody
// bytes (a longer one is cut there and the rest left unread), or the error:
// Get "<url>": <cause> for failures before the answer's header is in;
// Get "<Location>": redirección no permitida for a redirect; HTTP <code> for
// any other status; libcurl's words alone once the header is in, among them
// a body that ends short of its Content-Length or its last chunk, or whose
// coding it cannot decode.
Result<LargeString> exchange(const CurlLibrary& curl, const DownloadSettings& settings);

// Get "<url>": <cause>, each escaped and cut by escapeOutsideText (the url
// with its quotes too): both may come from the server, as a Location header
// or libcurl's words about its answer.
Error getError(std::string_view url, std::string_view cause);

}  // namespace tarvo
