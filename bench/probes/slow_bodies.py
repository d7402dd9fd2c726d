#!/usr/bin/env python3
"""Slow request bodies against a running server: for each case, 20
connections announce a large body, send it at 2 MB/s for a while, then one
byte every 20 s. Samples the server's resident size and thread count and
prints them beside the figures from before the case.

    slow_bodies.py PORT SERVER_PID TOKEN [SECONDS_PER_CASE]
"""
import os
import select
import socket
import sys
import threading
import time

PORT, PID, TOKEN = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
CONNECTIONS = 20
FAST_RATE = 2_000_000  # bytes a second while fast
PIECE = 64 * 1024
TRICKLE_EVERY = 20.0

# name, path, signed in, announced length, bytes sent fast before the trickle
CASES = [
    ("POST /api/notes, no sign-in", "/api/notes", False, 100_000_000, 100_000_000),
    ("POST /api/auth/login", "/api/auth/login", False, 100_000_000, 100_000_000),
    ("POST /api/health (GET only)", "/api/health", False, 100_000_000, 100_000_000),
    ("POST /api/notes, signed in", "/api/notes", True, 100_000_000, 100_000_000),
    ("POST /api/notes, signed in, 16 MB", "/api/notes", True, 16_000_000, 15_000_000),
    ("POST /api/versions/backup, signed in", "/api/versions/backup", True, 100_000_000, 100_000_000),
]


def proc_status():
    rss = threads = 0
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class Conn(threading.Thread):
    def __init__(self, path, signed, length, fast, deadline):
        super().__init__(daemon=True)
        self.path, self.signed, self.length, self.fast, self.deadline = path, signed, length, fast, deadline
        self.answer = None
        self.answered_after = None
        self.sent = 0

    def poll_answer(self, s, began):
        if self.answer is not None:
            return True
        r, _, _ = select.select([s], [], [], 0)
        if not r:
            return False
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        line = data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed without an answer"
        self.answer = line
        self.answered_after = time.monotonic() - began
        return True

    def run(self):
        began = time.monotonic()
        s = socket.create_connection(("127.0.0.1", PORT))
        s.settimeout(0.2)
        head = "POST %s HTTP/1.1\r\nhost: probe\r\ncontent-type: application/json\r\ncontent-length: %d\r\n" % (
            self.path, self.length)
        if self.signed:
            head += "authorization: Bearer %s\r\n" % TOKEN
        s.sendall((head + "\r\n").encode())
        piece = b"x" * PIECE
        next_at = time.monotonic()
        try:
            while self.sent < self.fast and time.monotonic() < self.deadline:
                if self.poll_answer(s, began):
                    break
                now = time.monotonic()
                if now < next_at:
                    time.sleep(next_at - now)
                try:
                    n = s.send(piece[: min(PIECE, self.fast - self.sent)])
                except socket.timeout:
                    continue
                self.sent += n
                next_at += n / FAST_RATE
            while time.monotonic() < self.deadline and self.sent < self.length:
                if self.poll_answer(s, began):
                    break
                try:
                    s.send(b"x")
                    self.sent += 1
                except (socket.timeout, OSError):
                    pass
                end = min(self.deadline, time.monotonic() + TRICKLE_EVERY)
                while time.monotonic() < end and not self.poll_answer(s, began):
                    time.sleep(0.1)
        except OSError:
            self.poll_answer(s, began)
            if self.answer is None:
                self.answer = "connection reset"
                self.answered_after = time.monotonic() - began
        s.close()


def run_case(name, path, signed, length, fast):
    time.sleep(2)
    base_rss, base_threads = proc_status()
    deadline = time.monotonic() + SECONDS
    conns = [Conn(path, signed, length, fast, deadline) for _ in range(CONNECTIONS)]
    for c in conns:
        c.start()
    peak_rss, peak_threads = base_rss, base_threads
    while time.monotonic() < deadline and any(c.is_alive() for c in conns):
        rss, threads = proc_status()
        peak_rss, peak_threads = max(peak_rss, rss), max(peak_threads, threads)
        time.sleep(0.25)
    for c in conns:
        c.join()
    answers = {}
    for c in conns:
        key = c.answer or "no answer within %d s" % SECONDS
        answers.setdefault(key, []).append(c.answered_after or SECONDS)
    print("%s" % name)
    print("  resident %6.1f MB before, %6.1f MB peak, growth %6.1f MB (aim < 200)" % (
        base_rss / 1e6, peak_rss / 1e6, (peak_rss - base_rss) / 1e6))
    print("  threads  %6d before, %6d peak (aim < 200)" % (base_threads, peak_threads))
    print("  sent     %6.1f MB in all" % (sum(c.sent for c in conns) / 1e6))
    for key, times in sorted(answers.items()):
        print("  %2d x %-40s after %.1f-%.1f s" % (len(times), key, min(times), max(times)))
    sys.stdout.flush()


# PROBE_CASES: only the cases whose name holds one of these comma-separated words.
only = [w for w in os.environ.get("PROBE_CASES", "").split(",") if w]
for case in CASES:
    if not only or any(w in case[0] for w in only):
        run_case(*case)
