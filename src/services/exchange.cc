#include "services/exchange.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "services/outside_text.h"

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

long millisOf(milliseconds d) { return static_cast<long>(d.count()); }

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ASCII-only case-insensitive comparisons, for header names and content
// codings (the tool never leaves the C locale); each compares with a literal.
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

// A Content-Length value: one or more digits, nothing else, within 63 bits.
bool validLength(std::string_view value) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return !value.starts_with('-') && ec == std::errc() && end == value.data() + value.size();
}

// What the callbacks learn while libcurl drives one exchange.
struct Exchange {
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  std::size_t maxBody = 0;

  std::optional<Clock::time_point> requestAt;  // the request is going out
  bool atStatusLine = true;                    // the next header line starts a response
  bool headerDone = false;                     // a final response's header is complete
  long status = 0;
  bool stoppedAtHeader = false;  // not a 200: the transfer was ended before the body

  // Of the current response's header.
  std::optional<std::string> location;  // raw
  std::optional<std::string> length;    // the Content-Length value
  bool badLength = false;               // unreadable, or two that differ
  int gzipLayers = 0;
  std::optional<std::string> otherEncoding;  // a content coding other than gzip
  bool chunked = false;                      // the last transfer coding is chunked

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

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (inflating) curl->inflateStop(&gzip);
  }

  void startResponse() {
    location.reset();
    length.reset();
    badLength = false;
    gzipLayers = 0;
    otherEncoding.reset();
    chunked = false;
  }

  void noteHeader(std::string_view content) {
    auto valueAfter = [&](std::size_t nameSize) { return trimHeaderSpace(content.substr(nameSize)); };
    if (startsWithNoCase(content, "location:")) {
      if (!location) location = std::string(valueAfter(9));
    } else if (startsWithNoCase(content, "content-length:")) {
      std::string_view value = valueAfter(15);
      if (!validLength(value) || (length && *length != value)) badLength = true;
      length = std::string(value);
    } else if (startsWithNoCase(content, "content-encoding:")) {
      std::string_view list = valueAfter(17);
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view coding = trimHeaderSpace(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (coding.empty() || equalNoCase(coding, "identity")) continue;
        if (equalNoCase(coding, "gzip") || equalNoCase(coding, "x-gzip")) {
          ++gzipLayers;
        } else if (!otherEncoding) {
          otherEncoding = std::string(coding);
        }
      }
    } else if (startsWithNoCase(content, "transfer-encoding:")) {
      // The body is framed by chunks only when chunked is the last coding.
      std::string_view list = valueAfter(18);
      const std::size_t comma = list.rfind(',');
      chunked = equalNoCase(trimHeaderSpace(comma == std::string_view::npos ? list : list.substr(comma + 1)),
                            "chunked");
    }
  }

  // Whether the body's end is marked by anything but the end of the connection.
  bool framed() const { return chunked || (length && !badLength); }

  // The header of the 200 answer is in: why its body cannot be read, if so.
  std::optional<std::string> refusal() const {
    if (badLength) return "Content-Length inválido";
    if (otherEncoding)
      return "codificación de contenido no admitida: " + escapeOutsideText(*otherEncoding, Escape::controls);
    if (gzipLayers > 1) return "codificación de contenido no admitida: gzip dos veces";
    return std::nullopt;
  }

  // Appends decoded bytes up to the cap; false once the cap is reached.
  bool keep(const char* data, std::size_t size) {
    // Room for the whole cap at once: the buffer never grows past it, however
    // far a compressed body would expand.
    if (body.capacity() < maxBody) body.reserve(maxBody);
    const std::size_t take = std::min(size, maxBody - body.size());
    body.append(data, take);
    if (take < size) capped = true;
    return !capped;
  }

  // Feeds gzip data through zlib; false when the transfer must stop.
  bool inflateSome(const char* data, std::size_t size) {
    if (gzipEnded) {
      refused = "datos tras el final del flujo gzip";
      return false;
    }
    if (!inflating) {
      if (curl->inflateBegin(&gzip, kGzipWindowBits, ZLIB_VERSION, static_cast<int>(sizeof gzip)) != Z_OK) {
        refused = "datos gzip dañados";
        return false;
      }
      inflating = true;
    }
    gzip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    gzip.avail_in = static_cast<uInt>(size);
    std::array<char, 16 * 1024> out;
    while (gzip.avail_in > 0) {
      gzip.next_out = reinterpret_cast<Bytef*>(out.data());
      gzip.avail_out = static_cast<uInt>(out.size());
      const int rc = curl->inflateChunk(&gzip, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        refused = "datos gzip dañados";
        return false;
      }
      if (!keep(out.data(), out.size() - gzip.avail_out)) return false;
      if (rc == Z_STREAM_END) {
        gzipEnded = true;
        if (gzip.avail_in > 0) {
          refused = "datos tras el final del flujo gzip";
          return false;
        }
      }
    }
    return true;
  }
};

// The client: one easy handle with the download's settings, driven through a
// multi handle so that each phase can have its own deadline. Whatever is still
// open is closed when the client goes away.
struct Client {
  const CurlLibrary* curl = nullptr;
  DownloadSettings settings;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  // Sockets libcurl opened for the connection; TCP is up once one has a peer.
  std::vector<curl_socket_t> sockets;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (added) curl->multiRemoveHandle(multi, easy);
    // Closes every connection the multi handle still keeps for reuse.
    if (multi != nullptr) curl->multiCleanup(multi);
    if (easy != nullptr) curl->easyCleanup(easy);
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

curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* client = static_cast<Client*>(clientp);
  curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
  if (s != CURL_SOCKET_BAD) client->sockets.push_back(s);
  return s;
}

int closeSocket(void* clientp, curl_socket_t s) {
  auto* client = static_cast<Client*>(clientp);
  std::erase(client->sockets, s);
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
  ex->curl->sslCtxSetMsgCallback(sslContext, &onTlsMessage);
  ex->curl->sslCtxCtrl(sslContext, kSetMessageCallbackArg, 0, ex);
  return CURLE_OK;
}

// Called once the connection (TLS included) is up, right before the request
// is sent.
int onRequest(void* userp, char*, char*, int, int) {
  static_cast<Exchange*>(userp)->requestAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t length = size * count;
  if (ex->headerDone) return length;  // trailers of a chunked body
  std::string_view line(data, length);
  if (ex->atStatusLine) {
    ex->atStatusLine = false;
    ex->startResponse();
    return length;
  }
  std::string_view content = trimHeaderSpace(line);
  if (!content.empty()) {
    ex->noteHeader(content);
    return length;
  }
  // The empty line: the header is complete.
  long status = 0;
  ex->curl->easyGetinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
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
  const bool more = ex->gzipLayers > 0 ? ex->inflateSome(data, length) : ex->keep(data, length);
  return more ? length : 0;
}

std::string msText(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count());
}

// The settings table, applied once to a fresh easy handle.
Result<std::unique_ptr<Client>> makeClient(const CurlLibrary& curl, const DownloadSettings& settings,
                                           Exchange& ex) {
  if (CURLcode code = curl.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(getError(settings.url, curl.easyStrerror(code)));
  }
  auto client = std::make_unique<Client>();
  client->curl = &curl;
  client->settings = settings;
  client->multi = curl.multiInit();
  client->easy = curl.easyInit();
  if (client->multi == nullptr || client->easy == nullptr) {
    return fail(getError(settings.url, curl.easyStrerror(CURLE_OUT_OF_MEMORY)));
  }
  CURL* h = client->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl.easySetopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, client->errorBuffer.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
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
  if (!settings.caFile.empty()) set(CURLOPT_CAINFO, settings.caFile.c_str());
  // The body arrives as sent and is decoded by onBody; the request header
  // asks for gzip (see download()).
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TIMEOUT_MS, millisOf(settings.overallTimeout));
  // libcurl's own connect timeout spans DNS, TCP and TLS together; the
  // separate phase limits are enforced by the transfer loop. This one only
  // lets libcurl share the time fairly among the host's addresses.
  set(CURLOPT_CONNECTTIMEOUT_MS, millisOf(settings.connectTimeout + settings.handshakeTimeout));
  // A resolver thread that never answers must not hold up the end of the call.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(client.get()));
  set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(client.get()));
  if (rc != CURLE_OK) return fail(getError(settings.url, curl.easyStrerror(rc)));
  // Without this hook (another TLS library) no close_notify is ever seen,
  // and a body that only the connection's end delimits is refused.
  if (curl.sslCtxSetMsgCallback != nullptr &&
      curl.easySetopt(h, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext) == CURLE_OK) {
    curl.easySetopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&ex));
  }
  return client;
}

// Drives the transfer until libcurl finishes it or a phase runs out of time.
// Returns libcurl's result, or the cause of the phase timeout.
Result<CURLcode> runTransfer(Client& client, Exchange& ex) {
  const CurlLibrary& curl = *client.curl;
  const DownloadSettings& s = client.settings;
  if (CURLMcode mc = curl.multiAddHandle(client.multi, client.easy); mc != CURLM_OK) {
    return fail(curl.multiStrerror(mc));
  }
  client.added = true;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> tcpAt;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl.multiPerform(client.multi, &running); mc != CURLM_OK) {
      return fail(curl.multiStrerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl.multiInfoRead(client.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == client.easy) return msg->data.result;
    }

    const Clock::time_point now = Clock::now();
    if (!tcpAt && (ex.requestAt || client.tcpConnected())) tcpAt = now;
    Clock::time_point deadline;
    if (!tcpAt) {
      deadline = start + s.connectTimeout;
      if (now >= deadline) {
        const char* what = client.sockets.empty() ? "Resolving" : "Connection";
        return fail(std::string(what) + " timed out after " + msText(now - start) + " milliseconds");
      }
    } else if (!ex.requestAt) {
      deadline = *tcpAt + s.handshakeTimeout;
      if (now >= deadline) {
        return fail("TLS handshake timed out after " + msText(now - *tcpAt) + " milliseconds");
      }
    } else if (!ex.headerDone) {
      deadline = *ex.requestAt + s.headerTimeout;
      if (now >= deadline) {
        return fail("Timed out after " + msText(now - *ex.requestAt) + " milliseconds awaiting response headers");
      }
    } else {
      deadline = now + milliseconds(250);  // only libcurl's overall timeout is left
    }
    // Wake at the phase deadline at the latest; libcurl shortens the wait for
    // its own timers and wakes on socket activity.
    auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    wait = std::clamp(wait, milliseconds(1), milliseconds(250));
    if (CURLMcode mc = curl.multiPoll(client.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return fail(curl.multiStrerror(mc));
    }
  }
}

Result<LargeString> download(Client& client, Exchange& ex, const std::string& url) {
  const CurlLibrary& curl = *client.curl;
  ex.easy = client.easy;
  ex.maxBody = client.settings.maxBody;

  curl_slist* headers = nullptr;
  for (const char* line : kRequestHeaders) {
    curl_slist* next = curl.slistAppend(headers, line);
    if (next == nullptr) {
      curl.slistFreeAll(headers);
      return fail(getError(url, curl.easyStrerror(CURLE_OUT_OF_MEMORY)));
    }
    headers = next;
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl.slistFreeAll);

  CURL* h = client.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl.easySetopt(h, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, headerList.get());
  set(CURLOPT_PREREQFUNCTION, &onRequest);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  if (rc != CURLE_OK) return fail(getError(url, curl.easyStrerror(rc)));
  client.errorBuffer[0] = '\0';

  auto outcome = runTransfer(client, ex);
  // The transfer is over whatever happened: this closes the response, so no
  // more of the body is read.
  curl.multiRemoveHandle(client.multi, client.easy);
  client.added = false;

  if (!outcome) return fail(getError(url, outcome.error().text));
  if (ex.stoppedAtHeader) {
    if (isRedirect(ex.status) && ex.location && !ex.location->empty()) {
      return fail(getError(*ex.location, kRedirectRefused));
    }
    return fail("HTTP " + std::to_string(ex.status));
  }
  if (ex.capped) return std::move(ex.body);
  if (ex.refused) return fail(*ex.refused);
  const CURLcode result = *outcome;
  if (result != CURLE_OK) {
    std::string cause(trimHeaderSpace(client.errorBuffer.data()));
    if (cause.empty()) cause = curl.easyStrerror(result);
    // Once the header is in, a failure is a read error and stands alone.
    if (ex.headerDone) return fail(escapeOutsideText(cause, Escape::controls));
    return fail(getError(url, cause));
  }
  if (!ex.headerDone) return fail(getError(url, curl.easyStrerror(CURLE_GOT_NOTHING)));
  if (ex.gzipLayers > 0 && !ex.gzipEnded) return fail("flujo gzip incompleto");
  // Only close_notify tells the end of such a body from a cut connection.
  if (!ex.framed() && !ex.closeNotify) return fail("cuerpo cortado: conexión TLS cerrada sin close_notify");
  return std::move(ex.body);
}

}  // namespace

Error getError(std::string_view url, std::string_view cause) {
  return Error("Get \"" + escapeOutsideText(url, Escape::controlsAndQuotes) +
               "\": " + escapeOutsideText(cause, Escape::controls));
}

Result<LargeString> exchange(const CurlLibrary& curl, const DownloadSettings& settings) {
  Exchange ex;
  ex.curl = &curl;
  auto client = makeClient(curl, settings, ex);
  if (!client) return fail(client.error());
  Result<LargeString> body = download(**client, ex, settings.url);
  // Closes every idle connection of the client, on every path.
  client->reset();
  return body;
}

}  // namespace tarvo
