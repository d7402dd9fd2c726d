#!/usr/bin/env python3
"""One user's stalled whole lists against another user's, on a running
server: 8 connections of the heavy user ask for its whole list and read
nothing, one more reads it at SLOW_RATE bytes a second; meanwhile the other
user asks for its own whole list again and again. Prints the other user's
latency (alone, then during the burst) and what became of the heavy user's
connections.

    answer_shares.py PORT HEAVY_TOKEN OTHER_TOKEN [SECONDS]
    HEAVY_CONNS=8 SLOW_RATE=5000 ASK_TIMEOUT=40
"""
import hashlib
import os
import socket
import sys
import threading
import time

PORT, HEAVY, OTHER = int(sys.argv[1]), sys.argv[2], sys.argv[3]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
HEAVY_CONNS = int(os.environ.get("HEAVY_CONNS", "8"))
SLOW_RATE = int(os.environ.get("SLOW_RATE", "5000"))
ASK_TIMEOUT = float(os.environ.get("ASK_TIMEOUT", "40"))
TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8  # tcp_info's first byte


def request(token):
    return ("GET /api/notes HTTP/1.1\r\nhost: probe\r\nauthorization: Bearer %s\r\n\r\n" % token).encode()


def whole_list(token, timeout):
    """(status, body, seconds) of one whole list on a fresh connection."""
    began = time.monotonic()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.settimeout(timeout)
    try:
        s.sendall(request(token))
        data = b""
        while b"\r\n\r\n" not in data:
            piece = s.recv(65536)
            if not piece:
                raise OSError("closed before the head")
            data += piece
        head, body = data.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        parts = [body]
        got = len(body)
        while got < length:
            piece = s.recv(1 << 20)
            if not piece:
                raise OSError("closed after %d of %d bytes" % (got, length))
            parts.append(piece)
            got += len(piece)
        return status, b"".join(parts), time.monotonic() - began
    except (OSError, socket.timeout) as e:
        return "no answer (%s)" % (e or "timed out"), b"", time.monotonic() - began
    finally:
        s.close()


class Heavy(threading.Thread):
    """One of the heavy user's connections: reads nothing, or `rate` bytes a second."""

    def __init__(self, rate, began):
        super().__init__(daemon=True)
        self.rate, self.began = rate, began
        self.got = 0
        self.status = None
        self.ended = None  # (what, seconds after the burst began)

    def run(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        s.connect(("127.0.0.1", PORT))
        s.sendall(request(HEAVY))
        piece = max(1, self.rate // 5) if self.rate else 0
        deadline = self.began + SECONDS
        try:
            while time.monotonic() < deadline:
                if self.rate:
                    s.settimeout(0.2)
                    try:
                        data = s.recv(piece)
                    except socket.timeout:
                        continue
                    if not data:
                        self.ended = ("closed", time.monotonic() - self.began)
                        break
                    if self.status is None:
                        self.status = data.split(b" ", 2)[1].decode()
                    self.got += len(data)
                    time.sleep(0.2)
                else:
                    # Reads nothing: a peek takes no bytes off the socket,
                    # and keeps returning them after a reset, so the end is
                    # read from the connection's state.
                    s.settimeout(0.2)
                    try:
                        data = s.recv(16, socket.MSG_PEEK)
                    except socket.timeout:
                        data = None
                    if self.status is None and data:
                        self.status = data.split(b" ", 2)[1].decode() if b" " in data else "?"
                    if data == b"":
                        self.ended = ("closed", time.monotonic() - self.began)
                        break
                    if self.status == "503":
                        self.ended = ("503", time.monotonic() - self.began)
                        break
                    state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                    if state in (TCP_CLOSE, TCP_CLOSE_WAIT):
                        self.ended = ("reset" if state == TCP_CLOSE else "closed", time.monotonic() - self.began)
                        break
                    time.sleep(0.2)
        except OSError as e:
            self.ended = ("reset" if isinstance(e, ConnectionResetError) else str(e), time.monotonic() - self.began)
        s.close()


def summary(times):
    times = sorted(times)
    if not times:
        return "none"
    return "p50 %.3f s, max %.3f s (%d asks)" % (times[len(times) // 2], times[-1], len(times))


status, alone_body, _ = whole_list(OTHER, 30)
heavy_status, heavy_body, heavy_secs = whole_list(HEAVY, 60)
print("heavy user's whole list: %s, %.1f MB in %.2f s; other user's: %s, %d bytes" % (
    heavy_status, len(heavy_body) / 1e6, heavy_secs, status, len(alone_body)))
digest = hashlib.md5(alone_body).hexdigest()
alone = [whole_list(OTHER, 30)[2] for _ in range(5)]
print("other user's whole list alone: %s" % summary(alone))
sys.stdout.flush()

began = time.monotonic()
heavy = [Heavy(SLOW_RATE, began)] + [Heavy(0, began) for _ in range(HEAVY_CONNS)]
for h in heavy:
    h.start()
    time.sleep(0.02)
time.sleep(1.0)
during, outcomes, same = [], {}, 0
while time.monotonic() - began < SECONDS:
    at = time.monotonic() - began
    status, body, secs = whole_list(OTHER, ASK_TIMEOUT)
    during.append(secs)
    key = str(status)
    outcomes.setdefault(key, []).append(at)
    same += status == 200 and hashlib.md5(body).hexdigest() == digest
    print("  t=%5.1f s: other user's whole list %s in %.3f s" % (at, status, secs))
    sys.stdout.flush()
    time.sleep(0.5)
for h in heavy:
    h.join(timeout=1)

print("other user's whole list during the burst: %s; %d of %d answers 200 with the same bytes as alone" % (
    summary(during), same, len(during)))
for key, ats in sorted(outcomes.items()):
    print("  %3d x %s (asked at %.1f-%.1f s)" % (len(ats), key, min(ats), max(ats)))
for i, h in enumerate(heavy):
    what = "slow reader (%d B/s)" % SLOW_RATE if i == 0 else "reads nothing"
    end = "%s after %.1f s" % h.ended if h.ended else "still open after %.0f s" % SECONDS
    print("  heavy %d, %s: status %s, %d bytes read, %s" % (i, what, h.status, h.got, end))
