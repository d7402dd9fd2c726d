#!/usr/bin/env python3
"""Another user's saves beside crowds that fill the memory for request
bodies, against a running server. Per case a crowd takes its place, then
the signed-in user of TOKEN saves a 300 KB note TRIES times in a row; each
save's answer and time are printed, then what the crowd was answered.

    body_shares.py PORT SERVER_PID TOKEN HOG_TOKEN [TRIES]

Cases (PROBE_CASES picks them by a word of their name):
  no crowd         the saves alone, to compare with;
  anonymous heads  2,700 connections send the head of POST /api/auth/login
                   announcing 65,536 bytes and one byte of the body;
  one user's saves 56 connections of another user announce a 16 MiB save of
                   that user's note, send 8 MiB at once and then trickle
                   1,200 bytes a second (just above the 1,024 minimum).
"""
import json
import os
import socket
import sys
import threading
import time

PORT, PID, TOKEN, HOG_TOKEN = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
TRIES = int(sys.argv[5]) if len(sys.argv) > 5 else 5
SAVE_BYTES = 300_000


def head(method, path, length, token=None):
    h = "%s %s HTTP/1.1\r\nhost: probe\r\ncontent-type: application/json\r\ncontent-length: %d\r\n" % (
        method, path, length)
    if token:
        h += "authorization: Bearer %s\r\n" % token
    return (h + "\r\n").encode()


def status_of(data):
    line = data.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    return parts[1] if len(parts) > 1 else "closed without an answer"


def request(method, path, body, token, timeout):
    """One request on a connection of its own: (status, seconds, answer body)."""
    began = time.monotonic()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.settimeout(timeout)
    data = b""
    try:
        s.sendall(head(method, path, len(body), token) + body)
        while b"\r\n\r\n" not in data:
            more = s.recv(65536)
            if not more:
                break
            data += more
        hdr, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in hdr.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            more = s.recv(65536)
            if not more:
                break
            rest += more
        return status_of(data) if data else "closed without an answer", time.monotonic() - began, rest
    except socket.timeout:
        return "no answer within %d s" % timeout, time.monotonic() - began, b""
    except OSError as e:
        return "error %s" % e.__class__.__name__, time.monotonic() - began, b""
    finally:
        s.close()


def note_body(size):
    start = b'{"title":"probe save","content":"c","pad":"'
    end = b'"}'
    return start + b"n" * (size - len(start) - len(end)) + end


def rss_mb():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def new_note(token):
    status, _, body = request("POST", "/api/notes", note_body(200), token, 30)
    if status != "201":
        raise SystemExit("a note was not made: %s %s" % (status, body[:200]))
    return "/api/notes/%d" % json.loads(body)["id"]


def saves(label, path):
    print("  %s" % label)
    worst = 0.0
    for i in range(TRIES):
        status, secs, _ = request("PUT", path, note_body(SAVE_BYTES), TOKEN, 60)
        worst = max(worst, secs)
        print("    save %d: %s after %.2f s" % (i + 1, status, secs))
        sys.stdout.flush()
    print("    slowest %.2f s (aim < 2 s)" % worst)


def answers(conns):
    counts = {}
    for c in conns:
        counts[c.answer or "no answer yet"] = counts.get(c.answer or "no answer yet", 0) + 1
    return ", ".join("%d x %s" % (n, a) for a, n in sorted(counts.items()))


class Held:
    """A connection whose head and first bytes were sent; its answer is read when the case ends."""

    def __init__(self, s):
        self.s, self.answer = s, None

    def close(self):
        self.s.setblocking(False)
        try:
            data = self.s.recv(4096)
            self.answer = status_of(data) if data else "closed without an answer"
        except BlockingIOError:
            self.answer = None
        except OSError:
            self.answer = "connection reset"
        self.s.close()


def anonymous_heads():
    mine = new_note(TOKEN)
    conns = []
    began = time.monotonic()
    for _ in range(2700):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(head("POST", "/api/auth/login", 65536) + b"{")
        conns.append(Held(s))
    print("  2,700 connections open after %.1f s; server %.0f MB" % (time.monotonic() - began, rss_mb()))
    time.sleep(2)
    saves("a signed-in user's 300 KB saves:", mine)
    for c in conns:
        c.close()
    print("  crowd: %s" % answers(conns))


class Trickle(threading.Thread):
    def __init__(self, path, stop):
        super().__init__(daemon=True)
        self.path, self.stop, self.answer, self.fast_done = path, stop, None, threading.Event()

    def run(self):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.settimeout(0.5)
        piece = b" " * 65536
        sent = 0
        try:
            s.sendall(head("PUT", self.path, 16 << 20, HOG_TOKEN))
            while sent < (8 << 20) and not self.stop.is_set() and not self.poll(s):
                try:
                    sent += s.send(piece[: (8 << 20) - sent])
                except socket.timeout:
                    pass
            self.fast_done.set()
            while not self.stop.is_set() and not self.poll(s) and sent < (16 << 20) - 1200:
                try:
                    s.sendall(b" " * 1200)
                    sent += 1200
                except socket.timeout:
                    pass
                self.stop.wait(1.0)
        except OSError:
            if self.answer is None:
                self.answer = "connection reset"
        self.fast_done.set()
        s.close()

    def poll(self, s):
        if self.answer is not None:
            return True
        s.setblocking(False)
        try:
            data = s.recv(4096)
            self.answer = status_of(data) if data else "closed without an answer"
        except BlockingIOError:
            pass
        finally:
            s.settimeout(0.5)
        return self.answer is not None


def one_users_saves():
    mine, path = new_note(TOKEN), new_note(HOG_TOKEN)
    stop = threading.Event()
    conns = [Trickle(path, stop) for _ in range(56)]
    began = time.monotonic()
    for c in conns:
        c.start()
    for c in conns:
        c.fast_done.wait(max(0.1, began + 20 - time.monotonic()))
    print("  56 saves of one user sent their first 8 MiB (or were answered) after %.1f s; server %.0f MB" % (
        time.monotonic() - began, rss_mb()))
    time.sleep(2)
    saves("another user's 300 KB saves:", mine)
    print("  crowd so far: %s; server %.0f MB" % (answers(conns), rss_mb()))
    stop.set()
    for c in conns:
        c.join()


def no_crowd():
    saves("a signed-in user's 300 KB saves:", new_note(TOKEN))


CASES = [("no crowd", no_crowd), ("anonymous heads", anonymous_heads), ("one user's saves", one_users_saves)]
only = [w for w in os.environ.get("PROBE_CASES", "").split(",") if w]
for name, run in CASES:
    if only and not any(w in name for w in only):
        continue
    print(name)
    sys.stdout.flush()
    run()
    sys.stdout.flush()
    time.sleep(3)
