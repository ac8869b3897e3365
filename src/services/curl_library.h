// libcurl, loaded at run time in the download process only: the tool itself
// links no network library, so no other action maps TLS, HTTP or gzip code,
// and a root process never does. The headers give the types and constants;
// every call goes through this table.
#pragma once

#include <curl/curl.h>
#include <zlib.h>

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace tarvo {

struct CurlLibrary {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easyGetinfo)(CURL* easy, CURLINFO info, ...);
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

  // zlib, for the gzip body: libcurl's own decoder accepts a stream that
  // stops before its end, so the body is decoded here.
  int (*inflateBegin)(z_stream* stream, int windowBits, const char* version, int streamSize);
  int (*inflateChunk)(z_stream* stream, int flush);
  int (*inflateStop)(z_stream* stream);

  // OpenSSL under libcurl, when that is libcurl's TLS library, else null:
  // to see the server's close_notify, which libcurl does not ask for.
  void (*sslCtxSetMsgCallback)(void* ctx, void (*callback)(int, int, int, const void*, std::size_t, void*,
                                                            void*)) = nullptr;
  long (*sslCtxCtrl)(void* ctx, int command, long larg, void* parg) = nullptr;
};
static_assert(LeavesNoTailPadding<CurlLibrary>);

// Loads libcurl and zlib by the given names (the system's library search,
// never the working directory) and looks up every function above.
// "libcurl no disponible: <loader's text>" when one is missing, and
// "libcurl demasiado antigua: <its version> (se necesita 7.87.0 o
// posterior)" for a libcurl older than the build's minimum.
Result<CurlLibrary> loadCurlLibrary(const std::string& curlName, const std::string& zlibName);

}  // namespace tarvo
