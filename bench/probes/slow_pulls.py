#!/usr/bin/env python3
"""Slow readers of the full sync pull against a running server: CLIENTS
connections each ask for POST /api/sync/pull and take 4 KiB every 5 s.
Samples the server's resident size every half second and prints it beside
the size before, with the time at which the server cut each connection.

    slow_pulls.py PORT SERVER_PID TOKEN [SECONDS] [CLIENTS]
"""
import socket
import sys
import time

PORT, PID, TOKEN = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
CLIENTS = int(sys.argv[5]) if len(sys.argv) > 5 else 3
PIECE, EVERY = 4096, 5.0
TCP_ESTABLISHED = 1


def rss_mb():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


body = b"{}"
request = (
    "POST /api/sync/pull HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer %s\r\n"
    "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (TOKEN, len(body))
).encode() + body

before = rss_mb()
socks = []
for _ in range(CLIENTS):
    s = socket.create_connection(("127.0.0.1", PORT))
    s.setblocking(False)
    s.sendall(request)
    socks.append(s)
start = time.monotonic()
cut = [None] * CLIENTS
taken = [0] * CLIENTS
peak = before
next_read = start
while time.monotonic() - start < SECONDS and None in cut:
    now = time.monotonic()
    if now >= next_read:
        next_read += EVERY
        for i, s in enumerate(socks):
            try:
                taken[i] += len(s.recv(PIECE))
            except OSError:
                pass
    # What the client still has buffered reads on after a reset: the
    # connection's own state tells when the server cut it.
    for i, s in enumerate(socks):
        if cut[i] is None and s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != TCP_ESTABLISHED:
            cut[i] = now - start
    peak = max(peak, rss_mb())
    time.sleep(0.5)
end = rss_mb()
for s in socks:
    s.close()
cuts = ", ".join("%.0f s" % c if c is not None else "held" for c in cut)
print(
    "%d slow pulls (4 KiB every 5 s) for %.0f s: server RSS %.0f MB before, peak %.0f MB (+%.0f), %.0f MB at the end; "
    "connection cut after: %s; taken %s KiB" % (CLIENTS, time.monotonic() - start, before, peak, peak - before, end, cuts,
                                     "/".join(str(t // 1024) for t in taken))
)
