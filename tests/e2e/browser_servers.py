"""Stand-ins for the browser scenario (tests/e2e/browser.sh), run by Debian's
/usr/bin/python3 inside the sandbox:

  browser_servers.py web LOG PAGES CERT KEY ADDRESS[/PORT]...
      an HTTPS server on port 443, or the one given, of each ADDRESS that logs one line per
      request to LOG ("<Host header> <path> <local address> <Unix time>")
      and answers, never cached, the file of the directory PAGES that a
      path /<name>.html names and an empty 200 for every other path. It
      closes each connection after its answer, but for paths below /keep/,
      whose connections it keeps open as long as the browser does. A path
      /log?id=ID... gets the content of PAGES/go-ID, if there is one: where
      a page of the browser scenarios goes next;
  browser_servers.py doh LOG CERT KEY ADDRESS DNS-ADDRESS
      a DNS-over-HTTPS server (RFC 8484, GET and POST) on port 443 of
      ADDRESS that passes each query to the DNS server at DNS-ADDRESS:53 and
      logs the name it asks for to LOG;
  browser_servers.py dns LOG ADDRESS TTL WEB [NAME=ADDRESS...]
      a DNS server on UDP port 53 of ADDRESS that answers every name with
      the IPv4 address WEB, or the one given for NAME, and no IPv6 address,
      with a time to live of TTL seconds, and logs "<Unix time> <name>
      <type>" to LOG for each query.

Each prints "ready" once it listens.
"""
import base64
import http.server
import os
import socket
import socketserver
import ssl
import sys
import struct
import threading
import time
import urllib.parse


class Web(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        host = self.headers.get("Host", "-")
        local = self.connection.getsockname()[0]
        with LOG_LOCK, open(LOG, "a") as log:
            log.write(f"{host} {self.path} {local} {time.time():.3f}\n")
        url = urllib.parse.urlsplit(self.path)
        name = url.path[1:]
        body = b""
        if name.endswith(".html") and "/" not in name:
            body = read(os.path.join(PAGES, name))
        elif url.path == "/log":
            ident = urllib.parse.parse_qs(url.query).get("id", [""])[0]
            if ident.isalnum():
                body = read(os.path.join(PAGES, "go-" + ident))
        keep = url.path.startswith("/keep/")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8" if name.endswith(".html") else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        if not keep:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET

    def log_message(self, *args):
        pass


def read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return b""


class Doh(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, query):
        with LOG_LOCK, open(LOG, "a") as log:
            log.write(question(query)[0] + "\n")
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
    """The name a DNS query in wire format asks for, and where its name ends."""
    labels, at = [], 12
    while at < len(query) and query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels), at


def dns_answer(query):
    """The answer to a DNS query in wire format: an address for a name of
    class IN asked for type A, no record for any other."""
    name, at = question(query)
    end = at + 5
    if len(query) < end:
        return None, name, 0
    qtype, qclass = struct.unpack("!HH", query[at + 1:end])
    flags = 0x8400 | (struct.unpack("!H", query[2:4])[0] & 0x0100)
    answers, count = b"", 0
    if qtype == 1 and qclass == 1:
        address = socket.inet_aton(NAMES.get(name.lower(), DEFAULT))
        answers, count = struct.pack("!HHHIH", 0xC00C, 1, 1, TTL, 4) + address, 1
    header = query[:2] + struct.pack("!5H", flags, 1, count, 0, 0)
    return header + query[12:end] + answers, name, qtype


def serve_dns(address):
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    print("ready", flush=True)
    while True:
        query, client = server.recvfrom(4096)
        reply, name, qtype = dns_answer(query)
        with open(LOG, "a") as log:
            log.write(f"{time.time():.3f} {name} {qtype}\n")
        if reply:
            server.sendto(reply, client)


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
        LOG, PAGES = sys.argv[2:4]
        cert, key = sys.argv[4:6]
        addresses = [(item.split("/") + ["443"])[:2] for item in sys.argv[6:]]
        serve([tls(Server((address, int(port)), Web), cert, key) for address, port in addresses])
    elif sys.argv[1] == "doh":
        LOG, cert, key, address, UPSTREAM = sys.argv[2:7]
        serve([tls(Server((address, 443), Doh), cert, key)])
    elif sys.argv[1] == "dns":
        LOG, address, TTL, DEFAULT = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
        NAMES = dict(pair.lower().split("=", 1) for pair in sys.argv[6:])
        serve_dns(address)
