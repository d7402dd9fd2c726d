#!/usr/bin/env python3
"""What a held connection costs the server, against a running server: per
case, CONNECTIONS connections from 60 loopback addresses (127.0.0.10 ...)
are opened and held; the server's resident size before and after gives the
cost of one. The connections are closed before the next case.

    held_connections.py PORT SERVER_PID [CONNECTIONS]

Cases:
  silent     connected, nothing sent (a request head still to come);
  idle       one GET /api/health answered, then idle (keep-alive);
  sign-in    POST /api/auth/login announcing 65,536 bytes, its head and the
             first 8 KiB of the body sent (what a sign-in may hold uncharged).
"""
import os
import select
import socket
import sys
import time

PORT, PID = int(sys.argv[1]), int(sys.argv[2])
CONNECTIONS = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
ADDRESSES = ["127.0.0.%d" % (10 + i) for i in range(60)]


def rss_kib():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_files():
    return len(os.listdir("/proc/%d/fd" % PID))


def connect(i):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((ADDRESSES[i % len(ADDRESSES)], 0))
    s.connect(("127.0.0.1", PORT))
    return s


def silent(s):
    pass


def idle(s):
    s.sendall(b"GET /api/health HTTP/1.1\r\nhost: probe\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"}"):
        more = s.recv(4096)
        if not more:
            break
        data += more


SIGN_IN = (b"POST /api/auth/login HTTP/1.1\r\nhost: probe\r\ncontent-type: application/json\r\n"
           b"content-length: 65536\r\n\r\n" + b'{"username":"' + b"u" * (8192 - 13))


def sign_in(s):
    s.sendall(SIGN_IN)


def closed_count(conns):
    """Closed or reset by the server: none of the cases gets an answer while held."""
    p = select.poll()
    for s in conns:
        p.register(s, select.POLLIN | select.POLLHUP | select.POLLERR)
    return len(p.poll(0))


def case(name, start):
    before = rss_kib()
    began = time.monotonic()
    conns = []
    for i in range(CONNECTIONS):
        s = connect(i)
        start(s)
        conns.append(s)
    # Until the server has read what was sent and its size stops growing.
    last = -1
    for _ in range(50):
        time.sleep(0.2)
        now = rss_kib()
        if now == last:
            break
        last = now
    after = rss_kib()
    closed = closed_count(conns)
    held = CONNECTIONS - closed
    per = (after - before) / max(1, held)
    print("%-8s %6d held (%d closed by the server) in %.1f s; %d files open; RSS %.1f -> %.1f MB: %.1f KiB a connection"
          % (name, held, closed, time.monotonic() - began, open_files(), before / 1024, after / 1024, per))
    sys.stdout.flush()
    for s in conns:
        s.close()
    time.sleep(3)


for name, start in [("silent", silent), ("idle", idle), ("sign-in", sign_in)]:
    case(name, start)
