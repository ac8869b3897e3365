#include "download/exchange.h"

#include <dlfcn.h>
#include <glob.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "formats/text.h"
#include "platform/system.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The request's header lines after Host. Given all three as our own, libcurl
// keeps them in this order right after Host (a custom header that replaces a
// built-in one otherwise moves to the end), and CURLOPT_ACCEPT_ENCODING only
// has it decode what comes back.
constexpr const char* kRequestHeaders[] = {"User-Agent: Tarvo-Velmar-Mac/0.3", "Accept: text/plain",
                                           "Accept-Encoding: gzip"};
constexpr const char* kRedirectRefused = "redirección no permitida";
constexpr int kCurlTooLarge = 100;  // CURLE_TOO_LARGE, which older headers lack
// The version that brought CURLOPT_QUICK_EXIT, which the exchange sets where
// it can: macOS 13.0 to 13.2 ship 7.84 to 7.86.
constexpr unsigned kQuickExit = 0x075700;

template <class F>
bool lookUp(void* library, const char* name, F& slot) {
  void* symbol = ::dlsym(library, name);
  slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "";
}

bool isRedirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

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
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  // Sockets libcurl opened for the connection; TCP is up once one has a peer.
  std::vector<curl_socket_t> sockets;

  std::optional<Clock::time_point> requestAt;  // the request is going out
  bool headerDone = false;                     // a final response's header is complete
  long status = 0;  // other than 200: the transfer was ended at the header

  LargeString body;  // on huge pages, where the platform has them
  bool capped = false;  // the body reached maxBody and the rest was left unread

  Exchange(const CurlLibrary& c, const DownloadSettings& s) : curl(c), settings(s) {}
  Exchange(const Exchange&) = delete;
  ~Exchange() {  // each call does nothing for a handle that is not there
    curl.multiRemoveHandle(multi, easy);
    curl.multiCleanup(multi);
    curl.easyCleanup(easy);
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

// Called once the connection, TLS included, is up, right before the request.
int onRequest(void* userp, char*, char*, int, int) {
  static_cast<Exchange*>(userp)->requestAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Only the empty line that ends a response's header counts (a chunked
// body's trailers come after the final one).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t length = size * count;
  if (ex->headerDone || !trimHeaderSpace({data, length}).empty()) return length;
  long status = 0;
  ex->curl.easyGetinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;  // interim answer; the real one follows
  ex->headerDone = true;
  ex->status = status;
  // Any other answer fails on its header alone: its body is never read.
  return status != 200 ? 0 : length;
}

// Keeps the decoded body up to the cap; returning short there ends the
// transfer, and the rest stays unread.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t length = size * count;
  // Room for the whole cap at once: the buffer never grows past it, however
  // far a compressed body would expand.
  if (ex->body.capacity() < ex->settings.maxBody) ex->body.reserve(ex->settings.maxBody);
  const std::size_t take = std::min(length, ex->settings.maxBody - ex->body.size());
  ex->body.append(data, take);
  ex->capped = take < length;
  return take;
}

std::string msText(Clock::duration d) { return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()); }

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
  set(CURLOPT_ERRORBUFFER, ex.errorBuffer.data());
  set(CURLOPT_NOSIGNAL, 1L);
  // Straight to the server: an empty proxy also overrides every *_proxy variable.
  set(CURLOPT_PROXY, "");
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
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(s.overallTimeout.count()));
  // libcurl's connect timeout spans DNS, TCP and TLS together: the transfer
  // loop keeps the phase limits, and this one lets libcurl share the time
  // fairly among the host's addresses.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((s.connectTimeout + s.handshakeTimeout).count()));
  // A resolver thread that never answers must not hold up the end of the call.
  if (curl.version >= kQuickExit) set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_URL, s.url.c_str());
  set(CURLOPT_HTTPHEADER, ex.headers);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  set(CURLOPT_PREREQFUNCTION, &onRequest);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  for (CURLoption data : {CURLOPT_OPENSOCKETDATA, CURLOPT_CLOSESOCKETDATA, CURLOPT_PREREQDATA, CURLOPT_HEADERDATA,
                          CURLOPT_WRITEDATA})
    set(data, static_cast<void*>(&ex));
  if (rc != CURLE_OK) return fail(getError(s.url, curl.easyStrerror(rc)));
  return {};
}

// Drives the transfer until libcurl finishes it or a phase runs out of time.
// Returns libcurl's result, or the cause of the phase timeout.
Result<CURLcode> runTransfer(Exchange& ex) {
  const CurlLibrary& curl = ex.curl;
  const DownloadSettings& s = ex.settings;
  if (CURLMcode mc = curl.multiAddHandle(ex.multi, ex.easy); mc != CURLM_OK) return fail(curl.multiStrerror(mc));
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> tcpAt;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl.multiPerform(ex.multi, &running); mc != CURLM_OK) return fail(curl.multiStrerror(mc));
    int queued = 0;  // the one handle's end is the one message
    if (CURLMsg* msg = curl.multiInfoRead(ex.multi, &queued); msg != nullptr && msg->msg == CURLMSG_DONE)
      return msg->data.result;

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
    const CURLMcode polled = curl.multiPoll(ex.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (polled != CURLM_OK) return fail(curl.multiStrerror(polled));
  }
}

// What the transfer came to.
Result<LargeString> outcomeOf(Exchange& ex, const Result<CURLcode>& transfer) {
  const std::string& url = ex.settings.url;
  if (!transfer) return fail(getError(url, transfer.error().text));
  if (ex.headerDone && ex.status != 200) {
    // The first Location of the final answer, as sent, less the white space around it.
    curl_header* header = nullptr;
    const std::string_view location =
        isRedirect(ex.status) && ex.curl.easyHeader(ex.easy, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK
            ? trimHeaderSpace(header->value)
            : "";
    if (!location.empty()) return fail(getError(location, kRedirectRefused));
    return fail("HTTP " + std::to_string(ex.status));
  }
  if (ex.capped) return std::move(ex.body);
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
  return std::move(ex.body);
}

}  // namespace

Result<CurlLibrary> loadCurlLibrary(const std::string& name) {
  // Never closed: the download process ends with it.
  void* curl = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (curl == nullptr) return fail("libcurl no disponible: " + loaderError());
  CurlLibrary lib;
  // The system's own trust, where it is a back end of its own: it can be
  // chosen only before anything else runs in the library. A libcurl built
  // without it answers CURLSSLSET_UNKNOWN_BACKEND and keeps its default.
  CURLsslset (*selectTls)(curl_sslbackend id, const char* name, const curl_ssl_backend*** available) = nullptr;
  const auto backend = static_cast<curl_sslbackend>(sys::systemTlsBackend());
  if (backend != CURLSSLBACKEND_NONE && lookUp(curl, "curl_global_sslset", selectTls))
    lib.systemTrust = selectTls(backend, nullptr, nullptr) == CURLSSLSET_OK;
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
  lib.version = version->version_num;
  const bool found =
      lookUp(curl, "curl_global_init", lib.globalInit) && lookUp(curl, "curl_easy_init", lib.easyInit) &&
      lookUp(curl, "curl_easy_setopt", lib.easySetopt) && lookUp(curl, "curl_easy_getinfo", lib.easyGetinfo) &&
      lookUp(curl, "curl_easy_header", lib.easyHeader) &&
      lookUp(curl, "curl_easy_cleanup", lib.easyCleanup) && lookUp(curl, "curl_easy_strerror", lib.easyStrerror) &&
      lookUp(curl, "curl_multi_init", lib.multiInit) && lookUp(curl, "curl_multi_add_handle", lib.multiAddHandle) &&
      lookUp(curl, "curl_multi_remove_handle", lib.multiRemoveHandle) &&
      lookUp(curl, "curl_multi_perform", lib.multiPerform) && lookUp(curl, "curl_multi_poll", lib.multiPoll) &&
      lookUp(curl, "curl_multi_info_read", lib.multiInfoRead) && lookUp(curl, "curl_multi_cleanup", lib.multiCleanup) &&
      lookUp(curl, "curl_multi_strerror", lib.multiStrerror) && lookUp(curl, "curl_slist_append", lib.slistAppend) &&
      lookUp(curl, "curl_slist_free_all", lib.slistFreeAll);
  if (!found) return fail("libcurl no disponible: " + loaderError());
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
