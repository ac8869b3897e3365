"""A stand-in DNS server for the lookup benchmarks, on UDP, in a sandbox.

   /usr/bin/python3 bench/dns_stand_in.py ADDRESS PORT [READY-FILE]

Every name below ttl<N>.dns.example (and that name itself) has the address
192.0.2.53 and 2001:db8::53 with a time to live of N seconds, so that each
lookup can ask a name no cache has seen (a new website) or one it holds.
Every other name does not exist (NXDOMAIN, with an SOA record whose minimum
is 20 s, nscd's own negative time to live). A query with an EDNS record gets
one back, as from a real server, so that resolvers keep to their usual
exchange. The READY-FILE is written once the socket is bound.
"""
import re
import socket
import struct
import sys

ZONE = re.compile(rb"(?:^|\.)ttl([0-9]{1,6})\.dns\.example$")
A, AAAA, SOA, OPT = 1, 28, 6, 41
IN = 1
ADDRESSES = {A: socket.inet_pton(socket.AF_INET, "192.0.2.53"),
             AAAA: socket.inet_pton(socket.AF_INET6, "2001:db8::53")}


def question(packet):
    """The query's name (lower case, without the final dot), type, class and
    the offset after the question; None for anything malformed."""
    at, labels = 12, []
    while True:
        if at >= len(packet):
            return None
        size = packet[at]
        at += 1
        if size == 0:
            break
        if size > 63 or at + size > len(packet):
            return None
        labels.append(packet[at:at + size].lower())
        at += size
    if at + 4 > len(packet):
        return None
    qtype, qclass = struct.unpack("!HH", packet[at:at + 4])
    return b".".join(labels), qtype, qclass, at + 4


def answer(packet):
    if len(packet) < 12:
        return None
    ident, flags, qdcount, _, _, arcount = struct.unpack("!6H", packet[:12])
    if flags & 0x8000 or qdcount != 1:
        return None
    parsed = question(packet)
    if parsed is None:
        return None
    name, qtype, qclass, end = parsed
    edns = arcount > 0 and OPT.to_bytes(2, "big") in packet[end:]
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100)  # response, authoritative, recursion as asked
    answers = authority = b""
    ancount = nscount = 0
    pointer = struct.pack("!H", 0xC00C)  # the name of the question
    zone = ZONE.search(name)
    if zone and qclass == IN:
        ttl = int(zone.group(1))
        if qtype in ADDRESSES:
            data = ADDRESSES[qtype]
            answers = pointer + struct.pack("!HHIH", qtype, IN, ttl, len(data)) + data
            ancount = 1
    else:
        reply_flags |= 3  # NXDOMAIN
        soa = (b"\x02ns\x00" + b"\x0ahostmaster\x00" +
               struct.pack("!5I", 1, 3600, 600, 86400, 20))
        authority = b"\x00" + struct.pack("!HHIH", SOA, IN, 20, len(soa)) + soa
        nscount = 1
    additional = b""
    if edns:
        additional = b"\x00" + struct.pack("!HHIH", OPT, 1232, 0, 0)
    header = struct.pack("!6H", ident, reply_flags, 1, ancount, nscount, 1 if edns else 0)
    return header + packet[12:end] + answers + authority + additional


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = socket.socket(family, socket.SOCK_DGRAM)
    server.bind((address, port))
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w") as ready:
            ready.write("ready\n")
    while True:
        packet, client = server.recvfrom(4096)
        reply = answer(packet)
        if reply is not None:
            server.sendto(reply, client)


if __name__ == "__main__":
    main()
