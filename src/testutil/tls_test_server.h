// A scripted HTTPS server on 127.0.0.1 for the download tests. It runs in a
// thread of the test process, takes one connection at a time, records the
// exact request bytes and lets a handler write whatever answer (or silence)
// the test needs.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::testutil {

// Test certificates made at run time with the openssl command: a CA, a
// certificate for 127.0.0.1 and one for another host, both signed by it.
struct TestPki {
  std::string dir;
  std::string caFile;
  std::string hostCert, hostKey;    // names 127.0.0.1 and localhost
  std::string wrongCert, wrongKey;  // names wrong.example only

  // Empty on success, else what went wrong.
  std::string create(const std::string& parentDir);
  void remove() const;
};

// A server context with the given certificate; maxVersion 0 leaves TLS open
// upwards, TLS1_1_VERSION makes an old server that offers nothing newer.
SSL_CTX* makeServerContext(const std::string& cert, const std::string& key, int maxVersion = 0);

// One accepted connection, as the handler sees it.
class Connection {
 public:
  Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}

  // Writes all of data; false once the peer is gone.
  bool send(std::string_view data);
  // Returns when the peer closes the connection (or the server stops).
  void waitForClose(std::chrono::seconds limit = std::chrono::seconds(30));
  // Sends the TLS close_notify alert: the end of a body that has no other
  // framing. A handler that returns without it ends in a bare TCP close.
  void closeNotify();
  bool stopping() const { return stopping_; }

 private:
  int fd_;
  SSL* ssl_;  // null before or without TLS
  const std::atomic<bool>& stopping_;
};

class TlsTestServer {
 public:
  using Handler = std::function<void(Connection&)>;

  // ctx null: accept TCP connections and hand them over without TLS and
  // without reading a request (a server that never answers the handshake).
  TlsTestServer(SSL_CTX* ctx, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/tarvo-velmar/hosts.txt") const;

  // Stops the thread; connections still waiting to be accepted are counted.
  void stop();
  int connections() const { return connections_; }
  int failedHandshakes() const { return failedHandshakes_; }
  std::vector<std::string> requests() const;

 private:
  void run();
  void serve(int fd);

  SSL_CTX* ctx_;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> failedHandshakes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An HTTP/1.1 answer: status line, the headers given, and the body with its
// Content-Length unless withLength is false.
std::string httpResponse(std::string_view status, const std::vector<std::string>& headers,
                         std::string_view body, bool withLength = true);

// A test suite with the test PKI and server contexts made once for all its
// tests: good_ for 127.0.0.1, wrongHost_ with another host's certificate,
// oldTls_ offering nothing above TLS 1.1. SIGPIPE is ignored: the server
// writes to clients that hung up.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { ASSERT_EQ(setupError_, ""); }

  // A handler that sends one fixed answer, then waits for the client to hang up.
  static TlsTestServer::Handler answer(std::string response);

  static inline TestPki pki_;
  static inline std::string setupError_;
  static inline SSL_CTX* good_ = nullptr;
  static inline SSL_CTX* wrongHost_ = nullptr;
  static inline SSL_CTX* oldTls_ = nullptr;
};

}  // namespace tarvo::testutil
