#include "testutil/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvo::testutil {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // macOS: the download tests ignore SIGPIPE instead
#endif

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A fork copies every lock as it stands, the memory allocator's among them,
// and the download process is a fork: a server thread caught inside the
// allocator would leave the child waiting for ever (glibc's malloc guards
// against that, a sanitizer's allocator may not). So the server thread does
// all its work holding this lock, and a fork waits for it: the child then
// only ever finds the thread idle in poll().
std::mutex& serverBusy() {
  static std::mutex busy;
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork([] { busy.lock(); }, [] { busy.unlock(); }, [] { busy.unlock(); });
  });
  return busy;
}

void setTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string TestPki::create(const std::string& parentDir) {
  dir = parentDir + "/download-test-pki-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  caFile = dir + "/ca.pem";
  hostCert = dir + "/host.pem";
  hostKey = dir + "/host.key";
  wrongCert = dir + "/wrong.pem";
  wrongKey = dir + "/wrong.key";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!run("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + caFile +
           " -days 2 -subj /CN=tarvo-test-ca")) {
    return "openssl: CA";
  }
  struct Leaf {
    std::string cert, key, san;
  };
  for (const Leaf& leaf : {Leaf{hostCert, hostKey, "IP:127.0.0.1,DNS:localhost"},
                           Leaf{wrongCert, wrongKey, "DNS:wrong.example"}}) {
    const std::string ext = leaf.cert + ".ext";
    std::ofstream(ext) << "subjectAltName=" << leaf.san
                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (!run("openssl req -new" + ec + " -keyout " + leaf.key + " -out " + leaf.cert +
             ".csr -subj /CN=tarvo-test-server") ||
        !run("openssl x509 -req -in " + leaf.cert + ".csr -CA " + caFile + " -CAkey " + dir +
             "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + leaf.cert)) {
      return "openssl: " + leaf.cert;
    }
  }
  return "";
}

void TestPki::remove() const {
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

SSL_CTX* makeServerContext(const std::string& cert, const std::string& key, int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  if (maxVersion != 0) {
    // OpenSSL 3 refuses anything below TLS 1.2 at its default security level.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool Connection::send(std::string_view data) {
  while (!data.empty()) {
    const std::size_t chunk = std::min<std::size_t>(data.size(), 64 * 1024);
    long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(chunk))
                             : ::send(fd_, data.data(), chunk, kNoSignal);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::closeNotify() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

void Connection::waitForClose(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
    }
    long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
  }
}

TlsTestServer::TlsTestServer(SSL_CTX* ctx, Handler handler) : ctx_(ctx), handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // The thread is started, its own allocations done, before any fork can come.
  thread_ = std::thread([this] {
    {
      std::lock_guard hold(serverBusy());
      started_ = true;
    }
    run();
  });
  while (!started_) std::this_thread::yield();
}

TlsTestServer::~TlsTestServer() {
  stop();
  ::close(listenFd_);
}

std::string TlsTestServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TlsTestServer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  thread_.join();
  // Whatever reached the queue after the last accept counts as a connection.
  ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  for (int fd; (fd = ::accept(listenFd_, nullptr, nullptr)) >= 0;) {
    ++connections_;
    ::close(fd);
  }
}

std::vector<std::string> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsTestServer::run() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::lock_guard hold(serverBusy());
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    setTimeouts(fd, 15);
    serve(fd);
    ::close(fd);
  }
}

void TlsTestServer::serve(int fd) {
  if (ctx_ == nullptr) {
    Connection conn(fd, nullptr, stopping_);
    handler_(conn);
    return;
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ++failedHandshakes_;
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  Connection conn(fd, ssl, stopping_);
  handler_(conn);
  SSL_free(ssl);
}

std::string httpResponse(std::string_view status, const std::vector<std::string>& headers,
                         std::string_view body, bool withLength) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (withLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

void TlsServerTest::SetUpTestSuite() {
  std::signal(SIGPIPE, SIG_IGN);
  setupError_ = pki_.create(TARVO_BUILD_DIR);
  if (!setupError_.empty()) return;
  good_ = makeServerContext(pki_.hostCert, pki_.hostKey);
  wrongHost_ = makeServerContext(pki_.wrongCert, pki_.wrongKey);
  oldTls_ = makeServerContext(pki_.hostCert, pki_.hostKey, TLS1_1_VERSION);
  if (!good_ || !wrongHost_ || !oldTls_) setupError_ = "server contexts";
}

void TlsServerTest::TearDownTestSuite() {
  SSL_CTX_free(good_);
  SSL_CTX_free(wrongHost_);
  SSL_CTX_free(oldTls_);
  pki_.remove();
}

TlsTestServer::Handler TlsServerTest::answer(std::string response) {
  return [response = std::move(response)](Connection& c) {
    c.send(response);
    c.waitForClose();
  };
}

}  // namespace tarvo::testutil
