#!/usr/bin/env python3
"""A signed-in user's answer times alone and beside floods, on running
servers: for each server (the ports in turn, the order swapped every other
round) the user reads one of its notes and the health page with its token,
in turn on one kept-alive connection (every tenth round the health page
without a sign-in too, and a front-end page load: index.html and 30 assets
over 6 new connections, as a browser without a token loads them), first
alone, then beside each flood of FLOODS in turn, each at the server's full
rate from wrk (pinned to FLOOD_CPUS):
  anonymous  GET /home/ without a sign-in at FLOOD_CONNS connections
  account    GET /api/health with another account's token
  ghost      GET /api/health with a well-signed token naming no user
             (what a deleted account's or a revoked session's token costs)
Prints each phase's p50 and p99 and the flood's rate, and per phase the
medians of this build over the first's.

    anonymous_flood.py PORTS NAMES TOKEN OTHER_TOKEN GHOST_TOKEN
    PORTS, NAMES: comma lists, the baseline first
    ROUNDS=3 PHASE_SECS=5 FLOOD_CONNS=256 FLOOD_CPUS=6-9 FLOODS=anonymous,account,ghost
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import threading
import time

PORTS = [int(p) for p in sys.argv[1].split(",")]
NAMES = sys.argv[2].split(",")
TOKEN, OTHER_TOKEN, GHOST_TOKEN = sys.argv[3], sys.argv[4], sys.argv[5]
ROUNDS = int(os.environ.get("ROUNDS", "3"))
PHASE_SECS = float(os.environ.get("PHASE_SECS", "5"))
FLOOD_CONNS = int(os.environ.get("FLOOD_CONNS", "256"))
FLOOD_CPUS = os.environ.get("FLOOD_CPUS", "6-9")
FLOODS = os.environ.get("FLOODS", "anonymous,account,ghost").split(",")
PHASES = ["alone"] + ["beside " + f for f in FLOODS]
WHATS = ("note", "health", "anon health", "page")
AUTH = {"authorization": "Bearer " + TOKEN}
PAGE = ["/RidiZizo/"] + ["/assets/a%02d.js" % i for i in range(30)]


def note_id(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/notes?page=1&page_size=1", headers=AUTH)
    res = conn.getresponse()
    body = json.loads(res.read())
    conn.close()
    items = body if isinstance(body, list) else body.get("notes") or body.get("items") or body.get("data")
    return items[0]["id"]


def page_load(port, bad):
    """Seconds (as ms) to fetch index.html and 30 assets over 6 connections."""
    paths = list(PAGE)
    lock = threading.Lock()

    def fetch():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while True:
            with lock:
                if not paths:
                    break
                path = paths.pop(0)
            conn.request("GET", path)
            res = conn.getresponse()
            res.read()
            if res.status != 200:
                with lock:
                    bad.append(res.status)
        conn.close()

    began = time.monotonic()
    threads = [threading.Thread(target=fetch) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return (time.monotonic() - began) * 1000


def reads(port, note, seconds):
    """Latencies (ms) of the user's note reads and health reads, in turn for
    `seconds` on one kept-alive connection, and any status but 200."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    took = {w: [] for w in WHATS}
    bad = []
    until = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < until:
        # Without a sign-in every tenth round: a caller of its own, at a
        # pace well within the rate of such callers.
        asks = [("note", "/api/notes/%d" % note, AUTH), ("health", "/api/health", AUTH)]
        if rounds % 10 == 0:
            asks.append(("anon health", "/api/health", {}))
        for what, path, head in asks:
            began = time.monotonic()
            conn.request("GET", path, headers=head)
            res = conn.getresponse()
            res.read()
            took[what].append((time.monotonic() - began) * 1000)
            if res.status != 200:
                bad.append(res.status)
        if rounds % 10 == 5:
            took["page"].append(page_load(port, bad))
        rounds += 1
    conn.close()
    return took, bad


def flood(port, kind, seconds):
    args = ["taskset", "-c", FLOOD_CPUS, "wrk", "-t4", "-c%d" % FLOOD_CONNS, "-d%ds" % int(seconds + 2)]
    if kind == "anonymous":
        args.append("http://127.0.0.1:%d/home/" % port)
    else:
        token = OTHER_TOKEN if kind == "account" else GHOST_TOKEN
        args += ["-H", "authorization: Bearer " + token, "http://127.0.0.1:%d/api/health" % port]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def rate_of(wrk):
    out = wrk.communicate()[0]
    rate, non2xx = 0.0, 0
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            rate = float(line.split()[1])
        if "Non-2xx" in line:
            non2xx = int(line.split()[-1])
    return rate, non2xx


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


def median(values):
    return statistics.median(values) if values else 0.0


notes = {port: note_id(port) for port in PORTS}
figures = {}  # (name, phase, what, "p50"/"p99") -> [a round's]
for rnd in range(1, ROUNDS + 1):
    order = list(zip(PORTS, NAMES))
    if rnd % 2 == 0:
        order.reverse()
    print("round %d" % rnd, flush=True)
    for port, name in order:
        for phase in PHASES:
            kind = phase[len("beside "):] if phase != "alone" else None
            wrk = flood(port, kind, PHASE_SECS) if kind else None
            if wrk:
                time.sleep(1)  # the flood under way first
            took, bad = reads(port, notes[port], PHASE_SECS)
            rate, non2xx = rate_of(wrk) if wrk else (0.0, 0)
            row = []
            for what in WHATS:
                p50, p99 = median(took[what]), pct(took[what], 0.99)
                figures.setdefault((name, phase, what, "p50"), []).append(p50)
                figures.setdefault((name, phase, what, "p99"), []).append(p99)
                row.append("%s p50 %6.2f p99 %7.2f ms (%d)" % (what, p50, p99, len(took[what])))
            load_text = "; flood %.0f/s (non-2xx %d)" % (rate, non2xx) if wrk else ""
            print("  %-8s %-17s %s; non-200 %d%s" % (name, phase, ", ".join(row), len(bad), load_text),
                  flush=True)

print("medians over %d rounds:" % ROUNDS)
for phase in PHASES:
    for name in NAMES:
        parts = ["%s p50 %.2f p99 %.2f ms" % (what, median(figures[(name, phase, what, "p50")]),
                                             median(figures[(name, phase, what, "p99")]))
                 for what in WHATS]
        print("  %-17s %-8s %s" % (phase, name, ", ".join(parts)))
if len(NAMES) > 1:
    base, this = NAMES[0], NAMES[-1]
    print("%s / %s (lower is faster):" % (this, base))
    for phase in PHASES:
        parts = []
        for what in WHATS:
            for q in ("p50", "p99"):
                b = median(figures[(base, phase, what, q)])
                t = median(figures[(this, phase, what, q)])
                parts.append("%s %s %.2f" % (what, q, t / b if b else 0))
        print("  %-17s %s" % (phase, ", ".join(parts)))
