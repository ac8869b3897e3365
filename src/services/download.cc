#include "services/download.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUserAgent = "Tarvo-Velmar-Mac/0.3";
constexpr const char* kRedirectRefused = "redirección no permitida";

// libcurl's global state is set up once per process, on first use; a
// function-local static makes that safe even if two threads get here at once.
CURLcode initCurl() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

long millisOf(milliseconds d) { return static_cast<long>(d.count()); }

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ASCII-only case-insensitive prefix test, for header names.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A header's own white space: spaces and tabs around the value, and the line end.
std::string_view trimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// What the callbacks learn while libcurl drives one exchange.
struct Exchange {
  CURL* easy = nullptr;
  std::size_t maxBody = 0;

  std::optional<Clock::time_point> requestAt;  // the request is going out
  bool atStatusLine = true;                    // the next header line starts a response
  std::optional<std::string> location;         // of the current response, raw
  bool headerDone = false;                     // a final response's header is complete
  long status = 0;
  bool stoppedAtHeader = false;  // not a 200: the transfer was ended before the body

  std::string body;
  bool capped = false;  // the body reached maxBody and the rest was left unread
};

// The client: one easy handle with the download's settings, driven through a
// multi handle so that each phase can have its own deadline. Whatever is still
// open is closed when the client goes away.
struct Client {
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
    if (added) curl_multi_remove_handle(multi, easy);
    // Closes every connection the multi handle still keeps for reuse.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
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
    ex->location.reset();
    return length;
  }
  std::string_view content = trimHeaderSpace(line);
  if (!content.empty()) {
    if (!ex->location && startsWithNoCase(content, "location:")) {
      ex->location = std::string(trimHeaderSpace(content.substr(9)));
    }
    return length;
  }
  // The empty line: the header is complete.
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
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
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t length = size * count;
  // Room for the whole cap at once: the buffer never grows past it, however
  // far a compressed body would expand.
  if (ex->body.capacity() < ex->maxBody) ex->body.reserve(ex->maxBody);
  const std::size_t take = std::min(length, ex->maxBody - ex->body.size());
  ex->body.append(data, take);
  if (take < length) {
    // Returning short ends the transfer; the rest of the body stays unread.
    ex->capped = true;
    return take;
  }
  return length;
}

std::string msText(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count());
}

// The settings table, applied once to a fresh easy handle.
Result<std::unique_ptr<Client>> makeClient(const DownloadSettings& settings) {
  if (CURLcode code = initCurl(); code != CURLE_OK) {
    return fail(getError(settings.url, curl_easy_strerror(code)));
  }
  auto client = std::make_unique<Client>();
  client->settings = settings;
  client->multi = curl_multi_init();
  client->easy = curl_easy_init();
  if (client->multi == nullptr || client->easy == nullptr) {
    return fail(getError(settings.url, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  CURL* h = client->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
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
  // Asks for gzip and decodes it before the body reaches the write callback.
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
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
  if (rc != CURLE_OK) return fail(getError(settings.url, curl_easy_strerror(rc)));
  return client;
}

// Drives the transfer until libcurl finishes it or a phase runs out of time.
// Returns libcurl's result, or the cause of the phase timeout.
Result<CURLcode> runTransfer(Client& client, Exchange& ex) {
  const DownloadSettings& s = client.settings;
  if (CURLMcode mc = curl_multi_add_handle(client.multi, client.easy); mc != CURLM_OK) {
    return fail(curl_multi_strerror(mc));
  }
  client.added = true;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> tcpAt;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(client.multi, &running); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(client.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == client.easy) return msg->data.result;
    }

    const Clock::time_point now = Clock::now();
    if (!tcpAt && (ex.requestAt || client.tcpConnected())) tcpAt = now;
    Clock::time_point deadline;
    if (!tcpAt) {
      deadline = start + s.connectTimeout;
      if (now >= deadline) {
        const char* what = client.sockets.empty() ? "Resolving" : "Connection";
        return fail(std::string(what) + " timed out after " + msText(now - start) +
                               " milliseconds");
      }
    } else if (!ex.requestAt) {
      deadline = *tcpAt + s.handshakeTimeout;
      if (now >= deadline) {
        return fail("TLS handshake timed out after " + msText(now - *tcpAt) +
                               " milliseconds");
      }
    } else if (!ex.headerDone) {
      deadline = *ex.requestAt + s.headerTimeout;
      if (now >= deadline) {
        return fail("Timed out after " + msText(now - *ex.requestAt) +
                               " milliseconds awaiting response headers");
      }
    } else {
      deadline = now + milliseconds(250);  // only libcurl's overall timeout is left
    }
    // Wake at the phase deadline at the latest; libcurl shortens the wait for
    // its own timers and wakes on socket activity.
    auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    wait = std::clamp(wait, milliseconds(1), milliseconds(250));
    if (CURLMcode mc = curl_multi_poll(client.multi, nullptr, 0, static_cast<int>(wait.count()),
                                       nullptr);
        mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
  }
}

Result<ValidatedList> download(Client& client, const std::string& url) {
  Exchange ex;
  ex.easy = client.easy;
  ex.maxBody = client.settings.maxBody;

  curl_slist* headers = nullptr;
  // Given all three as our own headers, libcurl keeps them in this order right
  // after Host; a custom header that replaces a built-in one otherwise moves
  // to the end.
  const std::string lines[] = {std::string("User-Agent: ") + kUserAgent, "Accept: text/plain",
                               "Accept-Encoding: gzip"};
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return fail(getError(url, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    }
    headers = next;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         &curl_slist_free_all);

  CURL* h = client.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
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
  if (rc != CURLE_OK) return fail(getError(url, curl_easy_strerror(rc)));
  client.errorBuffer[0] = '\0';

  auto outcome = runTransfer(client, ex);
  // The transfer is over whatever happened: this closes the response, so no
  // more of the body is read.
  curl_multi_remove_handle(client.multi, client.easy);
  client.added = false;

  if (!outcome) return fail(getError(url, outcome.error().text));
  if (ex.stoppedAtHeader) {
    if (isRedirect(ex.status) && ex.location && !ex.location->empty()) {
      return fail(getError(*ex.location, kRedirectRefused));
    }
    return fail("HTTP " + std::to_string(ex.status));
  }
  const CURLcode result = *outcome;
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ex.capped)) {
    std::string cause(trimHeaderSpace(client.errorBuffer.data()));
    if (cause.empty()) cause = curl_easy_strerror(result);
    // Once the header is in, a failure is a read error and stands alone.
    if (ex.headerDone) return fail(std::move(cause));
    return fail(getError(url, cause));
  }
  if (!ex.headerDone) return fail(getError(url, curl_easy_strerror(CURLE_GOT_NOTHING)));

  ex.body.shrink_to_fit();
  return validateList(std::move(ex.body));
}

void appendEscaped(std::string& out, std::string_view s) {
  auto hex = [](unsigned v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", v);
    return std::string(buf);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x" + hex(c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters, U+0080 to U+009F, in UTF-8.
      out += "\\u00" + hex(static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

Error getError(std::string_view url, std::string_view cause) {
  std::string text = "Get \"";
  appendEscaped(text, url);
  text += "\": ";
  text += cause;
  return Error(std::move(text));
}

Result<ValidatedList> fetchList(const DownloadSettings& settings) {
  auto client = makeClient(settings);
  if (!client) return fail(client.error());
  Result<ValidatedList> body = download(**client, settings.url);
  // Closes every idle connection of the client, on every path.
  client->reset();
  return body;
}

Result<ValidatedList> fetchList() { return fetchList(DownloadSettings{}); }

}  // namespace tarvo
