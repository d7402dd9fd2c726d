#!/usr/bin/env python3
"""What a request of many lines costs the server beside a plain one, on a
running server: CPU a request (of the server process) for a plain GET, a head
of 6,000 header lines and a chunked body with a trailer of 6,000 lines, then
the server's resident growth while one connection sends a chunk line of
50 MiB that never ends. Prints one row a case with the status line answered.

    framing_cost.py PORT SERVER_PID ROUNDS
"""
import os
import socket
import sys
import time

port, pid, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
tick = os.sysconf("SC_CLK_TCK")


def cpu():
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def rss_kib():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def one(data):
    """Sends a request on a connection of its own; the status line answered."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(data)
    got = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    s.close()
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


close = b"connection: close\r\n"
plain = b"GET /api/health HTTP/1.1\r\nhost: t\r\n" + close + b"\r\n"
head = b"GET /api/health HTTP/1.1\r\nhost: t\r\n" + close + b"a:1\r\n" * 5998 + b"\r\n"
trailer = (b"POST /api/client-errors HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n" + close +
           b"transfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + b"a:1\r\n" * 6000 + b"\r\n")

print("%-22s %-46s %s" % ("case", "answer", "server CPU ms a request"))
for name, data in [("plain", plain), ("6,000 header lines", head), ("6,000 trailer lines", trailer),
                   ("plain again", plain)]:
    answer = one(data)
    before = cpu()
    for _ in range(rounds):
        one(data)
    print("%-22s %-46s %.3f" % (name, answer, (cpu() - before) * 1000 / rounds))
    sys.stdout.flush()

s = socket.create_connection(("127.0.0.1", port))
s.settimeout(10)
s.sendall(b"POST /api/client-errors HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
          b"transfer-encoding: chunked\r\n\r\n2;")
before = rss_kib()
sent = 0
try:
    while sent < 50 << 20:
        s.sendall(b"x" * (256 << 10))
        sent += 256 << 10
except OSError:
    pass
time.sleep(1)
print("a chunk line of %d MiB sent: the server grew by %d KiB" % (sent >> 20, rss_kib() - before))
s.close()
