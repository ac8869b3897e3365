"""Stand-ins for the browser scenario (tests/e2e/browser.sh), run by Debian's
/usr/bin/python3 inside the sandbox:

  browser_servers.py web LOG PAGE CERT KEY ADDRESS...
      an HTTPS server on port 443 of each ADDRESS that logs one line per
      request to LOG ("<Host header> <path> <local address>") and answers
      PAGE for /page.html and an empty 200 for every other path, never cached;
  browser_servers.py doh LOG CERT KEY ADDRESS DNS-ADDRESS
      a DNS-over-HTTPS server (RFC 8484, GET and POST) on port 443 of
      ADDRESS that passes each query to the DNS server at DNS-ADDRESS:53 and
      logs the name it asks for to LOG.

Each prints "ready" once it listens.
"""
import base64
import http.server
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse


class Web(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        host = self.headers.get("Host", "-")
        local = self.connection.getsockname()[0]
        with LOG_LOCK, open(LOG, "a") as log:
            log.write(f"{host} {self.path} {local}\n")
        body = PAGE if self.path == "/page.html" else b""
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8" if body else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET

    def log_message(self, *args):
        pass


class Doh(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, query):
        with LOG_LOCK, open(LOG, "a") as log:
            log.write(question(query) + "\n")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as dns:
            dns.settimeout(2)
            dns.sendto(query, (UPSTREAM, 53))
            reply, _ = dns.recvfrom(65535)
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def do_GET(self):
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        encoded = params.get("dns", [""])[0]
        self.answer(base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)))

    def do_POST(self):
        self.answer(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

    def log_message(self, *args):
        pass


def question(query):
    """The name a DNS query in wire format asks for."""
    labels, at = [], 12
    while at < len(query) and query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, handler)


def tls(server, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def serve(servers):
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    LOG_LOCK = threading.Lock()
    if sys.argv[1] == "web":
        LOG = sys.argv[2]
        with open(sys.argv[3], "rb") as page:
            PAGE = page.read()
        cert, key = sys.argv[4:6]
        serve([tls(Server((address, 443), Web), cert, key) for address in sys.argv[6:]])
    elif sys.argv[1] == "doh":
        LOG, cert, key, address, UPSTREAM = sys.argv[2:7]
        serve([tls(Server((address, 443), Doh), cert, key)])
