#include "download/exchange.h"

#include <dlfcn.h>
#include <glob.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "download/report.h"
#include "formats/text.h"
#include "platform/system.h"

#ifndef TARVO_CURL_MINIMUM_NUM
#error "TARVO_CURL_MINIMUM and TARVO_CURL_MINIMUM_NUM must be set by the build"
#endif

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The request's header lines after Host. Given all three as our own, libcurl
// keeps them in this order right after Host; a custom header that replaces a
// built-in one otherwise moves to the end.
constexpr const char* kRequestHeaders[] = {"User-Agent: Tarvo-Velmar-Mac/0.3", "Accept: text/plain",
                                           "Accept-Encoding: gzip"};
constexpr const char* kRedirectRefused = "redirección no permitida";
// Of OpenSSL's message callback: the record type of an alert and the alert
// that ends a connection cleanly (TLS's own numbers), and the control that
// sets the callback's argument (OpenSSL's SSL_CTRL_SET_MSG_CALLBACK_ARG).
constexpr int kAlertRecord = 21;
constexpr unsigned char kCloseNotify = 0;
constexpr int kSetMessageCallbackArg = 16;
// gzip framing only (no zlib header, no raw deflate): what was asked for.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kCurlTooLarge = 100;  // CURLE_TOO_LARGE, which older headers lack
// The versions that brought an option the exchange sets where it can:
// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, which replace the
// bit masks, and CURLOPT_QUICK_EXIT. macOS 13.0 to 13.2 ship 7.84 to 7.86.
constexpr unsigned kProtocolsAsText = 0x075500, kQuickExit = 0x075700;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr CURLoption kProtocolMask = CURLOPT_PROTOCOLS, kRedirectProtocolMask = CURLOPT_REDIR_PROTOCOLS;
#pragma GCC diagnostic pop

template <class F>
bool lookUp(void* library, const char* name, F& slot) {
  void* symbol = ::dlsym(library, name);
  slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

std::string loaderError() {
  const char* text = ::dlerror();  // null when there is none
  return text != nullptr ? text : "";
}

long millisOf(milliseconds d) { return static_cast<long>(d.count()); }

bool isRedirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// ASCII-only case-insensitive comparisons (the tool never leaves the C locale).
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// A header's own white space: spaces and tabs around the value, and the line end.
std::string_view trimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One exchange: an easy handle driven through a multi handle, so that each
// phase can have its own deadline, and what the callbacks learn meanwhile.
// Whatever is still open, kept connections included, closes with it.
struct Exchange {
  const CurlLibrary& curl;
  const DownloadSettings& settings;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  // Sockets libcurl opened for the connection; TCP is up once one has a peer.
  std::vector<curl_socket_t> sockets;

  std::optional<Clock::time_point> requestAt;  // the request is going out
  bool atStatusLine = true;                    // the next header line starts a response
  bool headerDone = false;                     // a final response's header is complete
  long status = 0;
  bool stoppedAtHeader = false;  // not a 200: the transfer was ended before the body

  // What the current response's header says.
  struct Header {
    std::optional<std::string> location;       // raw
    std::optional<std::string> length;         // the Content-Length value
    bool badLength = false;                    // unreadable, or two that differ
    int gzipLayers = 0;
    std::optional<std::string> otherEncoding;  // a content coding other than gzip
    bool chunked = false;                      // the last transfer coding is chunked
  } header;

  // The server ended the TLS connection with close_notify. libcurl takes a
  // bare TCP close as the end of a body too.
  bool closeNotify = false;

  // On huge pages where the platform has them: a body of a few MiB would
  // otherwise cost a page fault every 4 KiB.
  LargeString body;
  bool capped = false;  // the body reached maxBody and the rest was left unread

  z_stream gzip{};
  bool inflating = false;
  bool gzipEnded = false;

  // Why the body is refused, when the callbacks stopped the transfer.
  std::optional<std::string> refused;

  Exchange(const CurlLibrary& c, const DownloadSettings& s) : curl(c), settings(s) {}
  Exchange(const Exchange&) = delete;
  ~Exchange() {
    if (inflating) curl.inflateStop(&gzip);
    if (added) curl.multiRemoveHandle(multi, easy);
    if (multi != nullptr) curl.multiCleanup(multi);
    if (easy != nullptr) curl.easyCleanup(easy);
    curl.slistFreeAll(headers);
  }

  bool tcpConnected() const {
    for (curl_socket_t s : sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
  }

  void noteHeader(std::string_view content) {
    auto valueAfter = [&](std::size_t nameSize) { return trimHeaderSpace(content.substr(nameSize)); };
    Header& h = header;
    if (startsWithNoCase(content, "location:")) {
      if (!h.location) h.location = std::string(valueAfter(9));
    } else if (startsWithNoCase(content, "content-length:")) {
      std::string_view value = valueAfter(15);
      const bool valid = parseDecimal(value, std::numeric_limits<std::int64_t>::max()).has_value();
      if (!valid || (h.length && *h.length != value)) h.badLength = true;
      h.length = std::string(value);
    } else if (startsWithNoCase(content, "content-encoding:")) {
      std::string_view list = valueAfter(17);
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view coding = trimHeaderSpace(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (coding.empty() || equalNoCase(coding, "identity")) continue;
        if (equalNoCase(coding, "gzip") || equalNoCase(coding, "x-gzip")) {
          ++h.gzipLayers;
        } else if (!h.otherEncoding) {
          h.otherEncoding = std::string(coding);
        }
      }
    } else if (startsWithNoCase(content, "transfer-encoding:")) {
      // The body is framed by chunks only when chunked is the last coding.
      std::string_view list = valueAfter(18);
      const std::size_t comma = list.rfind(',');
      h.chunked = equalNoCase(trimHeaderSpace(comma == std::string_view::npos ? list : list.substr(comma + 1)),
                              "chunked");
    }
  }

  // Whether the body's end is marked by anything but the end of the connection.
  bool framed() const { return header.chunked || (header.length && !header.badLength); }

  // The header of the 200 answer is in: why its body cannot be read, if so.
  std::optional<std::string> refusal() const {
    if (header.badLength) return "Content-Length inválido";
    if (header.otherEncoding)
      return "codificación de contenido no admitida: " + escapeOutsideText(*header.otherEncoding, Escape::controls);
    if (header.gzipLayers > 1) return "codificación de contenido no admitida: gzip dos veces";
    return std::nullopt;
  }

  // Appends decoded bytes up to the cap; false once the cap is reached.
  bool keep(const char* data, std::size_t size) {
    // Room for the whole cap at once: the buffer never grows past it, however
    // far a compressed body would expand.
    if (body.capacity() < settings.maxBody) body.reserve(settings.maxBody);
    const std::size_t take = std::min(size, settings.maxBody - body.size());
    body.append(data, take);
    if (take < size) capped = true;
    return !capped;
  }

  // Feeds gzip data through zlib; false when the transfer must stop.
  bool inflateSome(const char* data, std::size_t size) {
    auto refuse = [&](const char* why) {
      refused = why;
      return false;
    };
    if (gzipEnded) return refuse("datos tras el final del flujo gzip");
    if (!inflating) {
      if (curl.inflateBegin(&gzip, kGzipWindowBits, ZLIB_VERSION, static_cast<int>(sizeof gzip)) != Z_OK)
        return refuse("datos gzip dañados");
      inflating = true;
    }
    gzip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    gzip.avail_in = static_cast<uInt>(size);
    std::array<char, 16 * 1024> out;
    while (gzip.avail_in > 0) {
      gzip.next_out = reinterpret_cast<Bytef*>(out.data());
      gzip.avail_out = static_cast<uInt>(out.size());
      const int rc = curl.inflateChunk(&gzip, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return refuse("datos gzip dañados");
      if (!keep(out.data(), out.size() - gzip.avail_out)) return false;
      gzipEnded = rc == Z_STREAM_END;
      if (gzipEnded && gzip.avail_in > 0) return refuse("datos tras el final del flujo gzip");
    }
    return true;
  }
};

curl_socket_t openSocket(void* userp, curlsocktype, curl_sockaddr* address) {
  curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
  if (s != CURL_SOCKET_BAD) static_cast<Exchange*>(userp)->sockets.push_back(s);
  return s;
}

int closeSocket(void* userp, curl_socket_t s) {
  std::erase(static_cast<Exchange*>(userp)->sockets, s);
  return ::close(s);
}

// Called by OpenSSL for each TLS protocol message sent or received.
void onTlsMessage(int written, int, int recordType, const void* data, std::size_t size, void*, void* arg) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!written && recordType == kAlertRecord && size == 2 && bytes[1] == kCloseNotify)
    static_cast<Exchange*>(arg)->closeNotify = true;
}

// Called for each TLS context libcurl makes, before its connection starts.
CURLcode onTlsContext(CURL*, void* sslContext, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  ex->curl.sslCtxSetMsgCallback(sslContext, &onTlsMessage);
  ex->curl.sslCtxCtrl(sslContext, kSetMessageCallbackArg, 0, ex);
  return CURLE_OK;
}

// Called once the connection, TLS included, is up, right before the request.
int onRequest(void* userp, char*, char*, int, int) {
  static_cast<Exchange*>(userp)->requestAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t length = size * count;
  if (ex->headerDone) return length;  // trailers of a chunked body
  if (ex->atStatusLine) {
    ex->atStatusLine = false;
    ex->header = {};
    return length;
  }
  const std::string_view content = trimHeaderSpace({data, length});
  if (!content.empty()) {
    ex->noteHeader(content);
    return length;
  }
  // The empty line: the header is complete.
  long status = 0;
  ex->curl.easyGetinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {  // interim answer; the real one follows
    ex->atStatusLine = true;
    return length;
  }
  ex->headerDone = true;
  ex->status = status;
  if (status != 200) {
    // Any other answer fails on its header alone: its body is never read.
    ex->stoppedAtHeader = true;
    return 0;
  }
  if ((ex->refused = ex->refusal())) return 0;
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t length = size * count;
  // Returning short ends the transfer; the rest of the body stays unread.
  const bool more = ex->header.gzipLayers > 0 ? ex->inflateSome(data, length) : ex->keep(data, length);
  return more ? length : 0;
}

std::string msText(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count());
}

bool hashedCaPath(const CurlLibrary& curl, CURL* easy) {
  const char* dir = nullptr;
  if (curl.easyGetinfo(easy, CURLINFO_CAPATH, &dir) != CURLE_OK || dir == nullptr) return false;
  glob_t links{};
  const bool found = ::glob((std::string(dir) + "/????????.0").c_str(), 0, nullptr, &links) == 0;
  ::globfree(&links);
  return found;
}

// libcurl, the handles, and the settings table applied to the easy handle.
Status setUp(Exchange& ex) {
  const CurlLibrary& curl = ex.curl;
  const DownloadSettings& s = ex.settings;
  if (CURLcode code = curl.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(getError(s.url, curl.easyStrerror(code)));
  ex.multi = curl.multiInit();
  ex.easy = curl.easyInit();
  for (const char* line : kRequestHeaders) {
    curl_slist* longer = curl.slistAppend(ex.headers, line);
    if (longer == nullptr) return fail(getError(s.url, curl.easyStrerror(CURLE_OUT_OF_MEMORY)));
    ex.headers = longer;
  }
  if (ex.multi == nullptr || ex.easy == nullptr) return fail(getError(s.url, curl.easyStrerror(CURLE_OUT_OF_MEMORY)));
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl.easySetopt(ex.easy, option, value);
  };
  void* self = &ex;
  set(CURLOPT_ERRORBUFFER, ex.errorBuffer.data());
  set(CURLOPT_NOSIGNAL, 1L);
  if (curl.version >= kProtocolsAsText) {
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    set(kProtocolMask, static_cast<long>(CURLPROTO_HTTPS));
    set(kRedirectProtocolMask, static_cast<long>(CURLPROTO_HTTPS));
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Straight to the server: an empty proxy also overrides every *_proxy variable.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  // Set explicitly so the floor never depends on the system's crypto policy.
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) set(CURLOPT_CAINFO, s.caFile.c_str());
  // Where libcurl's own CA directory has the hash links Debian keeps,
  // OpenSSL reads there the one CA a chain names instead of the whole bundle.
  else if (sys::systemTlsBackend() == CURLSSLBACKEND_NONE && hashedCaPath(curl, ex.easy))
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  // The body arrives as sent, for onBody to decode.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TIMEOUT_MS, millisOf(s.overallTimeout));
  // libcurl's connect timeout spans DNS, TCP and TLS together: the transfer
  // loop keeps the phase limits, and this one lets libcurl share the time
  // fairly among the host's addresses.
  set(CURLOPT_CONNECTTIMEOUT_MS, millisOf(s.connectTimeout + s.handshakeTimeout));
  // A resolver thread that never answers must not hold up the end of the call.
  if (curl.version >= kQuickExit) set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_URL, s.url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, ex.headers);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  set(CURLOPT_PREREQFUNCTION, &onRequest);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  for (CURLoption data : {CURLOPT_OPENSOCKETDATA, CURLOPT_CLOSESOCKETDATA, CURLOPT_PREREQDATA, CURLOPT_HEADERDATA,
                          CURLOPT_WRITEDATA})
    set(data, self);
  if (rc != CURLE_OK) return fail(getError(s.url, curl.easyStrerror(rc)));
  // Without this hook (another TLS library) no close_notify is ever seen,
  // and a body that only the connection's end delimits is refused.
  if (curl.sslCtxSetMsgCallback != nullptr &&
      curl.easySetopt(ex.easy, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext) == CURLE_OK) {
    curl.easySetopt(ex.easy, CURLOPT_SSL_CTX_DATA, self);
  }
  return {};
}

// Drives the transfer until libcurl finishes it or a phase runs out of time.
// Returns libcurl's result, or the cause of the phase timeout.
Result<CURLcode> runTransfer(Exchange& ex) {
  const CurlLibrary& curl = ex.curl;
  const DownloadSettings& s = ex.settings;
  if (CURLMcode mc = curl.multiAddHandle(ex.multi, ex.easy); mc != CURLM_OK) return fail(curl.multiStrerror(mc));
  ex.added = true;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> tcpAt;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl.multiPerform(ex.multi, &running); mc != CURLM_OK) return fail(curl.multiStrerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl.multiInfoRead(ex.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == ex.easy) return msg->data.result;
    }

    const Clock::time_point now = Clock::now();
    if (!tcpAt && (ex.requestAt || ex.tcpConnected())) tcpAt = now;
    Clock::time_point deadline;
    if (!tcpAt) {
      deadline = start + s.connectTimeout;
      if (now >= deadline) {
        const char* what = ex.sockets.empty() ? "Resolving" : "Connection";
        return fail(std::string(what) + " timed out after " + msText(now - start) + " milliseconds");
      }
    } else if (!ex.requestAt) {
      deadline = *tcpAt + s.handshakeTimeout;
      if (now >= deadline) return fail("TLS handshake timed out after " + msText(now - *tcpAt) + " milliseconds");
    } else if (!ex.headerDone) {
      deadline = *ex.requestAt + s.headerTimeout;
      if (now >= deadline)
        return fail("Timed out after " + msText(now - *ex.requestAt) + " milliseconds awaiting response headers");
    } else {
      deadline = now + milliseconds(250);  // only libcurl's overall timeout is left
    }
    // Wake at the phase deadline at the latest; libcurl shortens the wait for
    // its own timers and wakes on socket activity.
    auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    wait = std::clamp(wait, milliseconds(1), milliseconds(250));
    if (CURLMcode mc = curl.multiPoll(ex.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return fail(curl.multiStrerror(mc));
    }
  }
}

// What the transfer came to.
Result<LargeString> outcomeOf(Exchange& ex, const Result<CURLcode>& transfer) {
  const std::string& url = ex.settings.url;
  if (!transfer) return fail(getError(url, transfer.error().text));
  if (ex.stoppedAtHeader) {
    if (isRedirect(ex.status) && ex.header.location && !ex.header.location->empty())
      return fail(getError(*ex.header.location, kRedirectRefused));
    return fail("HTTP " + std::to_string(ex.status));
  }
  if (ex.capped) return std::move(ex.body);
  if (ex.refused) return fail(*ex.refused);
  if (*transfer != CURLE_OK) {
    std::string cause(trimHeaderSpace(ex.errorBuffer.data()));
    if (cause.empty()) cause = ex.curl.easyStrerror(*transfer);
    // A header line past libcurl's limit (100 KiB) is "Out of memory" to it,
    // CURLE_TOO_LARGE from 8.6 on.
    const bool tooLarge = *transfer == CURLE_OUT_OF_MEMORY || static_cast<int>(*transfer) == kCurlTooLarge;
    if (ex.requestAt && !ex.headerDone && tooLarge) cause = "cabecera de respuesta demasiado grande";
    // Once the header is in, a failure is a read error and stands alone.
    if (ex.headerDone) return fail(escapeOutsideText(cause, Escape::controls));
    return fail(getError(url, cause));
  }
  if (!ex.headerDone) return fail(getError(url, ex.curl.easyStrerror(CURLE_GOT_NOTHING)));
  if (ex.header.gzipLayers > 0 && !ex.gzipEnded) return fail("flujo gzip incompleto");
  // Only close_notify tells the end of such a body from a cut connection.
  if (!ex.framed() && !ex.closeNotify) return fail("cuerpo cortado: conexión TLS cerrada sin close_notify");
  return std::move(ex.body);
}

}  // namespace

Result<CurlLibrary> loadCurlLibrary(const std::string& curlName, const std::string& zlibName) {
  // Neither library is ever closed: the download process ends with them.
  void* curl = ::dlopen(curlName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (curl == nullptr) return fail("libcurl no disponible: " + loaderError());
  // The system's own trust, where it is a back end of its own: it can be
  // chosen only before anything else runs in the library.
  CURLsslset (*selectTls)(curl_sslbackend id, const char* name, const curl_ssl_backend*** available) = nullptr;
  if (const int backend = sys::systemTlsBackend(); backend != CURLSSLBACKEND_NONE && lookUp(curl, "curl_global_sslset", selectTls))
    selectTls(static_cast<curl_sslbackend>(backend), nullptr, nullptr);
  // First of all: an older libcurl would lack a function, or refuse an
  // option with a text that does not say why.
  curl_version_info_data* (*versionInfo)(CURLversion stamp) = nullptr;
  if (!lookUp(curl, "curl_version_info", versionInfo)) return fail("libcurl no disponible: " + loaderError());
  const curl_version_info_data* version = versionInfo(CURLVERSION_NOW);
  if (version == nullptr || version->version_num < TARVO_CURL_MINIMUM_NUM) {
    const char* found = version != nullptr && version->version != nullptr ? version->version : "?";
    return fail(std::string("libcurl demasiado antigua: ") + found + " (se necesita " TARVO_CURL_MINIMUM
                " o posterior)");
  }
  CurlLibrary lib;
  lib.version = version->version_num;
  const bool found =
      lookUp(curl, "curl_global_init", lib.globalInit) && lookUp(curl, "curl_easy_init", lib.easyInit) &&
      lookUp(curl, "curl_easy_setopt", lib.easySetopt) && lookUp(curl, "curl_easy_getinfo", lib.easyGetinfo) &&
      lookUp(curl, "curl_easy_cleanup", lib.easyCleanup) &&
      lookUp(curl, "curl_easy_strerror", lib.easyStrerror) && lookUp(curl, "curl_multi_init", lib.multiInit) &&
      lookUp(curl, "curl_multi_add_handle", lib.multiAddHandle) &&
      lookUp(curl, "curl_multi_remove_handle", lib.multiRemoveHandle) &&
      lookUp(curl, "curl_multi_perform", lib.multiPerform) &&
      lookUp(curl, "curl_multi_info_read", lib.multiInfoRead) && lookUp(curl, "curl_multi_poll", lib.multiPoll) &&
      lookUp(curl, "curl_multi_cleanup", lib.multiCleanup) &&
      lookUp(curl, "curl_multi_strerror", lib.multiStrerror) &&
      lookUp(curl, "curl_slist_append", lib.slistAppend) && lookUp(curl, "curl_slist_free_all", lib.slistFreeAll);
  if (!found) return fail("libcurl no disponible: " + loaderError());

  void* zlib = ::dlopen(zlibName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (zlib == nullptr) return fail("zlib no disponible: " + loaderError());
  if (!lookUp(zlib, "inflateInit2_", lib.inflateBegin) || !lookUp(zlib, "inflate", lib.inflateChunk) ||
      !lookUp(zlib, "inflateEnd", lib.inflateStop)) {
    return fail("zlib no disponible: " + loaderError());
  }

  // Found among libcurl's own dependencies only when it runs on OpenSSL.
  if (!lookUp(curl, "SSL_CTX_set_msg_callback", lib.sslCtxSetMsgCallback) ||
      !lookUp(curl, "SSL_CTX_ctrl", lib.sslCtxCtrl)) {
    lib.sslCtxSetMsgCallback = nullptr;
    lib.sslCtxCtrl = nullptr;
  }
  ::dlerror();
  return lib;
}

Error getError(std::string_view url, std::string_view cause) {
  return Error("Get \"" + escapeOutsideText(url, Escape::controlsAndQuotes) +
               "\": " + escapeOutsideText(cause, Escape::controls));
}

Result<LargeString> exchange(const CurlLibrary& curl, const DownloadSettings& settings) {
  Exchange ex(curl, settings);
  if (Status ready = setUp(ex); !ready) return fail(ready.error());
  return outcomeOf(ex, runTransfer(ex));
}

}  // namespace tarvo
